/*
 * Checks how the Content-Security-Policy sent with a page is derived from the configured one and
 * from the page's inline scripts. The pieces form a chain: inline_script_hashes finds script
 * bodies in HTML, csp_hash_source turns each body into a quoted hash source, and page_policy adds
 * such sources to script-src. Each link is tested apart, with made-up hashes for the policy tests.
 * A browser compares hashes with the exact script bytes, so parsing must not trim or alter a body.
 */
#include "framework/csp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::framework {
namespace {

// Already in the form that to_string writes: one space between sources, "; " between directives
// and nothing after the last. The round trip and the case without hashes compare against it
// exactly, so keep that spacing.
constexpr std::string_view kConfigured =
    "default-src 'self' https:; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; connect-src 'self' https: ws: wss:";

TEST(PagePolicyTest, AppendsHashesToScriptSrcOnlyAndKeepsEverythingElse) {
  // The hashes already carry their single quotes; page_policy appends them as they are.
  const std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(page_policy(kConfigured, hashes),
            "default-src 'self' https:; "
            "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; "
            "connect-src 'self' https: ws: wss:");
}

TEST(PagePolicyTest, EditsOnlyWhatItMust) {
  const std::vector<std::string> one = {"'sha256-AAAA'"};
  struct Case {
    const char* name;
    std::string configured;
    std::vector<std::string> hashes;
    std::string sent;
  };
  // 'self' goes in ahead of the hashes when script-src lacks it. The last case shows that a
  // missing script-src is added even when there are no hashes, and that tabs, doubled semicolons
  // and a trailing one disappear.
  const std::vector<Case> cases = {
      {"NoHashesLeavesConfiguredText", std::string(kConfigured), {}, std::string(kConfigured)},
      {"SelfAddedWhenMissing", "script-src https:", one, "script-src https: 'self' 'sha256-AAAA'"},
      {"ScriptSrcAddedAtEndWhenAbsent", "default-src 'self'; img-src data:", one,
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-AAAA'"},
      {"DirectiveNameMatchedWithoutCase", "Script-Src 'self'", one, "Script-Src 'self' 'sha256-AAAA'"},
      {"HashAlreadyPresentNotRepeated", "script-src 'self' 'sha256-AAAA'", one, "script-src 'self' 'sha256-AAAA'"},
      {"WhitespaceAndEmptyDirectivesNormalised", "  default-src\t'self'  ;; upgrade-insecure-requests ; ", {},
       "default-src 'self'; upgrade-insecure-requests; script-src 'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_policy(c.configured, c.hashes), c.sent);
  }
}

TEST(PagePolicyTest, ParsesDirectivesInOrder) {
  const ContentSecurityPolicy policy = ContentSecurityPolicy::parse(kConfigured);
  ASSERT_EQ(policy.directives.size(), 5u);
  EXPECT_EQ(policy.directives[1].name, "script-src");
  EXPECT_EQ(policy.directives[1].sources,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}));
  EXPECT_EQ(policy.to_string(), kConfigured);
}

// A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters ending in one "=". The
// empty input matters because an empty inline script is hashed as well.
TEST(HashSourceTest, IsBase64OfSha256InQuotes) {
  // Known SHA-256 digests of "" and "abc".
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(HashSourceTest, ChangingOneByteChangesHash) {
  std::string script = "import{a}from\"./index-AbCd1234.js\";a();";
  const std::string before = csp_hash_source(script);
  // Index 10 is the "r" of "from"; flipping its lowest bit makes it "s", so the length stays the
  // same and one byte differs.
  script[10] ^= 1;
  EXPECT_NE(csp_hash_source(script), before);
}

TEST(InlineScriptHashesTest, HashesOnlyInlineScripts) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> bodies;  // scripts whose hashes are expected, in order
  };
  // A src attribute makes a script external even without a value, while data-src does not. Tag
  // names match in any letter case, a closing tag may hold a space, and a body keeps its newlines.
  const std::vector<Case> cases = {
      {"EntryPageWithModuleScriptFile",
       "<!DOCTYPE html><html><head><script type=\"module\" crossorigin src=\"/assets/index-AbCd1234.js\">"
       "</script><link rel=\"modulepreload\" href=\"/assets/x.js\"></head><body><div id=\"app\"></div></body>"
       "</html>",
       {}},
      {"InlineScripts", "<script>alert(1)</script><p>x</p><SCRIPT type=module>\n go()\n</SCRIPT >",
       {"alert(1)", "\n go()\n"}},
      {"EmptyInlineScript", "<script></script>", {""}},
      {"SrcAttributeWithoutValue", "<script src>x</script>", {}},
      {"OtherAttributeEndingInSrc", "<script data-src=\"a.js\">y</script>", {"y"}},
      {"QuotedGreaterThanInAttribute", "<script data-x='a>b'>z</script>", {"z"}},
      {"ScriptInsideCommentIgnored", "<!-- <script>old()</script> --><script>now()</script>", {"now()"}},
      {"SimilarTagNamesIgnored", "<scripts>a</scripts><noscript>b</noscript>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    // Expected values come from csp_hash_source itself, so this test covers which bodies are found
    // and in what order; the digests are checked in HashSourceTest.
    for (const std::string& body : c.bodies) expected.push_back(csp_hash_source(body));
    EXPECT_EQ(inline_script_hashes(c.html), expected);
  }
}

}  // namespace
}  // namespace lumora::framework

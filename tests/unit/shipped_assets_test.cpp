// The asset map, script hashes and page policy of this very build, checked against the front-end
// files in app/dist that it embeds: a stale or wrong hash list fails here, although scripts would
// still load through 'self'.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/build_context.hpp"
#include "framework/assets.hpp"
#include "framework/csp.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using framework::Bytes;

// The folder comes from a compile-time macro, so the tests read the same files whatever directory
// they are started from.
const fs::path dist = fs::path(LUMORA_SOURCE_DIR) / "app/dist";

// Request path -> bytes, for every file of the built front end.
std::map<std::string, Bytes> dist_files() {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // generic_string() writes forward slashes, so dist/assets/a.js gets the key "/assets/a.js",
    // the form of a request path.
    files["/" + fs::relative(entry.path(), dist).generic_string()] =
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Computed here from the digest itself rather than through the packer's helper.
std::string sha256_source(const Bytes& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The length macro counts the closing NUL: a 32-byte digest becomes 44 base64 characters, so
  // text has 45 bytes. The ORIGINAL variant keeps '+', '/' and the '=' padding.
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

std::vector<std::string> expected_script_hashes() {
  std::vector<std::string> hashes;
  for (const auto& [key, bytes] : dist_files())
    if (key.ends_with(".js")) hashes.push_back(sha256_source(bytes));
  // dist_files() yields path order, while the embedded list is compared element by element in hash
  // order, so the sort is needed for a match.
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

TEST(ShippedAssets, MapHoldsEveryBuiltFileByteForByte) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto files = dist_files();
  ASSERT_TRUE(files.contains("/index.html")) << dist;
  framework::AssetMap map(framework::embedded_assets());
  std::vector<std::string> keys;
  map.for_each([&](std::string_view key, const Bytes& bytes) {
    keys.emplace_back(key);
    auto file = files.find(std::string(key));
    // ASSERT_NE leaves just this lambda, not the test. It keeps the next line from dereferencing
    // end() for an unknown key.
    ASSERT_NE(file, files.end()) << key << " is embedded but not in " << dist;
    EXPECT_TRUE(file->second == bytes) << key << " differs from the built file";
  });
  // The lookups above prove that embedded keys exist on disk. The count catches the opposite case,
  // a built file that was not embedded.
  EXPECT_EQ(keys.size(), files.size()) << "every built file is embedded, each once";
}

TEST(ShippedAssets, ScriptHashesAreEveryScriptsDigestSortedAndOnce) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto assets = framework::embedded_assets();
  const auto expected = expected_script_hashes();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(assets.script_hashes, expected);
  // In a sorted list equal hashes are neighbours. Two scripts with identical bytes would put the
  // same duplicate into both lists and pass the comparison above, so uniqueness needs its own
  // check.
  EXPECT_EQ(std::adjacent_find(assets.script_hashes.begin(), assets.script_hashes.end()), assets.script_hashes.end());
  ASSERT_EQ(assets.page_hashes.size(), 1u);
  EXPECT_EQ(assets.page_hashes[0].first, "/index.html");
  EXPECT_THAT(assets.page_hashes[0].second, testing::IsEmpty()) << "the entry page has no inline script";
}

TEST(ShippedAssets, EntryPagePolicyIsTheConfiguredOneWithEachScriptHashOnce) {
  ASSERT_EQ(sodium_init() >= 0, true);
  auto context = config::build_context(framework::embedded_assets());
  const std::string& configured_text = context.config.security.content_security_policy;
  ASSERT_TRUE(context.assets);

  auto hashes = expected_script_hashes();
  // All three paths are held to the same policy, that of the entry page.
  for (const char* path : {"/", "/index.html", "/history"}) {
    SCOPED_TRACE(path);
    auto served = framework::serve_asset(*context.assets, path, configured_text);
    ASSERT_TRUE(served.content_security_policy);
    auto sent = framework::ContentSecurityPolicy::parse(*served.content_security_policy);
    auto configured = framework::ContentSecurityPolicy::parse(configured_text);
    // Equal counts, together with the lookup of each configured name below, leave no room for an
    // added directive.
    ASSERT_EQ(sent.directives.size(), configured.directives.size()) << *served.content_security_policy;
    for (const auto& directive : configured.directives) {
      SCOPED_TRACE(directive.name);
      const auto* out = sent.find(directive.name);
      ASSERT_NE(out, nullptr);
      auto expected = directive.sources;
      // The comparison is ordered: the configured sources come first, then the sorted hashes.
      // 'self' with two scripts must give 'self', hash 1, hash 2.
      if (directive.name == "script-src") expected.insert(expected.end(), hashes.begin(), hashes.end());
      EXPECT_EQ(out->sources, expected);
    }
    EXPECT_THAT(*served.content_security_policy, testing::Not(testing::HasSubstr("nonce-")));
  }
}

}  // namespace
}  // namespace lumora

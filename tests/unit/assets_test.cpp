/*
 * Checks how embedded, brotli-compressed files are found, decompressed and served with a content
 * type and a content security policy. FixtureAssets compresses sample files in memory and owns
 * their storage, AssetMapTest builds one AssetMap from it, and most tests compare the results of
 * serve_asset or of the map's own methods with tables of expected values. The fixture has to be
 * filled before the map is built and is kept alive beside it. Two of its streams are damaged on
 * purpose, to show that such a file is treated as absent. The last two tests call the decompressor
 * and the path decoder directly.
 */
#include "framework/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace lumora::framework {
namespace {

// script-src stands between other directives, so a test can tell that hashes are inserted at its
// end and that the rest of the policy stays as it was.
constexpr std::string_view kPolicy =
    "default-src 'self' https:; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; connect-src 'self' https: ws: wss:";

Bytes brotli(std::string_view text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Passed in as the room available and returned as the number of bytes written.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // Cuts off the unused room. Left in place, it would count as bytes after the end of the stream,
  // which brotli_decompress refuses.
  out.resize(size);
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Owns the keys and compressed streams that an EmbeddedAssets points into.
class FixtureAssets {
 public:
  void add(std::string key, std::string_view content) { add_stream(std::move(key), brotli(content)); }
  // Takes the stream as it is, so that a test can also store bytes that aren't valid brotli.
  void add_stream(std::string key, Bytes stream) {
    keys_.push_back(std::move(key));
    streams_.push_back(std::move(stream));
    // The entry refers to the stored key and stream, so both must be in their containers before it
    // is made.
    assets_.files.push_back(EmbeddedFile{keys_.back(), streams_.back().data(), streams_.back().size()});
  }
  EmbeddedAssets& assets() { return assets_; }
  // Call this after all files and hashes have been added.
  AssetMap build() { return AssetMap(assets_); }

 private:
  // Deques, because push_back leaves existing elements where they are. A growing vector would move
  // its strings, and a short key kept inside the string object would leave earlier entries
  // dangling.
  std::deque<std::string> keys_;
  std::deque<Bytes> streams_;
  EmbeddedAssets assets_;
};

const std::string kIndex = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><body><div id=\"app\"></div></body></html>";
const std::string kScript = "export const a = 1;\n";
const std::string kStyle = "body{margin:0}";
// The lower-case doctype here and the missing one in the next page make HTML detection cope with
// more than the usual first line.
const std::string kAbout = "<!doctype html><title>about</title>";
const std::string kDocs = "<html><title>docs</title></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
// The explicit length is needed because the content starts with a zero byte; without it the string
// would be empty.
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

// An entry page, a script and style sheet, pages reached through the fallbacks, content whose type
// shows in its bytes, and two streams that do not decompress.
class AssetMapTest : public ::testing::Test {
 protected:
  AssetMapTest() {
    fixture_.add("/index.html", kIndex);
    fixture_.add("/assets/index-AbCd1234.js", kScript);
    fixture_.add("/assets/index-AbCd1234.css", kStyle);
    fixture_.add("/about.html", kAbout);
    fixture_.add("/docs/index.html", kDocs);
    fixture_.add("/assets/曲谱.js", "// score\n");
    // The key itself contains U+FFFD, the replacement character. A request for /caf%E9.js can
    // match it only after its invalid byte has been replaced.
    fixture_.add("/caf\xEF\xBF\xBD.js", "// replaced\n");
    fixture_.add("/data.json", "{\"a\":1}");
    fixture_.add("/assets/icon.bin", kPng);
    fixture_.add("/assets/engraver.dat", kWasm);
    fixture_.add("/notes.xyz", "plain words");
    fixture_.add_stream("/assets/broken.js", bytes_of("not a brotli stream"));
    Bytes truncated = brotli(std::string(4096, 'x') + "tail");
    // Without its last byte the stream starts correctly but never completes, unlike the one above,
    // which isn't brotli at all.
    truncated.pop_back();
    fixture_.add_stream("/assets/truncated.js", truncated);
    fixture_.assets().script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    fixture_.assets().page_hashes = {{"/index.html", {}}, {"/about.html", {"'sha256-inline='"}}};
    // The map is built last, once the files and both hash lists are in place.
    map_.emplace(fixture_.build());
  }

  const AssetMap& map() const { return *map_; }

  FixtureAssets fixture_;
  // Optional because the map can't be built until the constructor body has filled the fixture.
  // Being declared after the fixture, it is destroyed before it.
  std::optional<AssetMap> map_;
};

TEST_F(AssetMapTest, LookupFindsFileThroughFallbacks) {
  struct Case {
    const char* name;
    std::string request;
    std::string served;  // content expected
  };
  // Two rows traced: /docs/ loses its slash, /docs is no key, and /docs/index.html is found.
  // /about// loses one slash, and the remaining /about/ matches nothing, so the entry page is
  // served.
  const std::vector<Case> cases = {
      {"EmptyPathServesEntryPage", "", kIndex},
      {"RootServesEntryPage", "/", kIndex},
      {"TrailingSlashIsDropped", "/index.html/", kIndex},
      {"ExactKey", "/assets/index-AbCd1234.js", kScript},
      {"PathWithoutExtensionFindsHtmlPage", "/about", kAbout},
      {"DirectoryFindsItsIndex", "/docs", kDocs},
      {"DirectoryWithSlashFindsItsIndex", "/docs/", kDocs},
      {"OnlyOneTrailingSlashIsDropped", "/about//", kIndex},
      {"PercentEncodedPathIsDecoded", "/assets/%E6%9B%B2%E8%B0%B1.js", "// score\n"},
      {"InvalidUtf8IsReplaced", "/caf%E9.js", "// replaced\n"},
      {"MissingAssetServesEntryPage", "/assets/missing.js", kIndex},
      {"RoutePathServesEntryPage", "/history", kIndex},
      {"MissingIconServesEntryPage", "/favicon.ico", kIndex},
      {"BrokenStreamFallsThroughToEntryPage", "/assets/broken.js", kIndex},
      {"TruncatedStreamFallsThroughToEntryPage", "/assets/truncated.js", kIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetResponse response = serve_asset(map(), c.request, kPolicy);
    // Fallbacks answer 200 as well, so only the body shows which file was chosen.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(text_of(response.body), c.served);
  }
}

TEST_F(AssetMapTest, ContentTypeFromContentElseRequestedExtension) {
  struct Case {
    const char* name;
    std::string request;
    std::string content_type;
    bool has_policy;
  };
  const std::vector<Case> cases = {
      {"EntryPageIsHtmlWithPolicy", "/", "text/html", true},
      {"RouteFallbackIsHtmlWithPolicy", "/settings", "text/html", true},
      {"HtmlContentWinsOverRequestedScriptExtension", "/assets/missing.js", "text/html", true},
      {"PageWithoutDoctypeIsHtml", "/docs", "text/html", true},
      {"ScriptHasNoPolicy", "/assets/index-AbCd1234.js", "text/javascript", false},
      {"StyleSheetHasNoPolicy", "/assets/index-AbCd1234.css", "text/css", false},
      {"Json", "/data.json", "application/json", false},
      {"PngMagicWins", "/assets/icon.bin", "image/png", false},
      {"WasmMagicWins", "/assets/engraver.dat", "application/wasm", false},
      {"UnknownExtension", "/notes.xyz", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetResponse response = serve_asset(map(), c.request, kPolicy);
    EXPECT_EQ(response.content_type, c.content_type);
    // The policy goes with HTML content, whatever the request looked like.
    EXPECT_EQ(response.content_security_policy.has_value(), c.has_policy);
  }
}

TEST_F(AssetMapTest, HtmlPolicyAddsScriptHashesAndThePagesOwn) {
  // The entry page's own hash list is empty, so just the two shared hashes are added.
  EXPECT_EQ(serve_asset(map(), "/", kPolicy).content_security_policy,
            "default-src 'self' https:; "
            "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; "
            "connect-src 'self' https: ws: wss:");
  const std::string about = serve_asset(map(), "/about", kPolicy).content_security_policy.value_or("");
  // The request /about must pick up the hashes listed under /about.html, the key that was found.
  // The semicolon in the search text shows that they close the directive.
  EXPECT_NE(about.find("'sha256-AAA=' 'sha256-BBB=' 'sha256-inline=';"), std::string::npos) << about;
}

// Unlike serve_asset, get has no fallbacks. A missing key and a stream that doesn't decompress
// give the same empty result.
TEST_F(AssetMapTest, ProviderGetsDecompressedBytesOrNothing) {
  EXPECT_EQ(map().get("/assets/index-AbCd1234.js"), bytes_of(kScript));
  EXPECT_EQ(map().get("/assets/missing.js"), std::nullopt);
  EXPECT_EQ(map().get("/assets/broken.js"), std::nullopt);
  EXPECT_EQ(map().get("/assets/truncated.js"), std::nullopt);
  EXPECT_EQ(map().get("index.html"), std::nullopt) << "keys match exactly";
}

TEST_F(AssetMapTest, ForEachVisitsEveryFileThatDecompresses) {
  std::vector<std::string> keys;
  map().for_each([&](std::string_view key, const Bytes& bytes) {
    // Copied into a string, because the list is used after the callback has returned.
    keys.emplace_back(key);
    if (key == "/index.html") {
      EXPECT_EQ(text_of(bytes), kIndex);
    }
  });
  // The order is by the bytes of the keys, not by insertion: 曲 starts with byte E6 and so follows
  // the ASCII letters of /assets/index. The two damaged streams are left out, which leaves 11 of
  // 13 files.
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/engraver.dat", "/assets/icon.bin",
                                            "/assets/index-AbCd1234.css", "/assets/index-AbCd1234.js",
                                            "/assets/曲谱.js", "/caf\xEF\xBF\xBD.js", "/data.json",
                                            "/docs/index.html", "/index.html", "/notes.xyz"}));
}

TEST_F(AssetMapTest, PolicyHashesAreScriptHashesThenPageEntries) {
  using Hashes = std::vector<std::string>;
  EXPECT_EQ(map().policy_hashes("/index.html"), (Hashes{"'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(map().policy_hashes("/about.html"), (Hashes{"'sha256-AAA='", "'sha256-BBB='", "'sha256-inline='"}));
  // A page without an entry of its own still gets the shared script hashes.
  EXPECT_EQ(map().policy_hashes("/unknown.html"), (Hashes{"'sha256-AAA='", "'sha256-BBB='"}));
}

// An entry page that is absent and one that doesn't decompress must fail alike, since no fallback
// is left. The message names the requested path.
TEST(ServeAssetTest, NoEntryPageFailsWith500AsPlainText) {
  FixtureAssets without_index;
  without_index.add("/assets/a.js", "a");
  FixtureAssets broken_index;
  broken_index.add_stream("/index.html", bytes_of("garbage"));
  // Pointers avoid copying the fixtures; the file entries of a copy would still refer to the
  // original's keys and streams.
  for (FixtureAssets* fixture : {&without_index, &broken_index}) {
    const AssetResponse response = serve_asset(fixture->build(), "/history", kPolicy);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_FALSE(response.content_security_policy.has_value());
    EXPECT_NE(text_of(response.body).find("history"), std::string::npos) << text_of(response.body);
  }
}

TEST(BrotliDecompressTest, AcceptsOnlyOneCompleteStream) {
  const std::string large(3 << 20, 'z');  // compresses far beyond the first output guess
  Bytes trailing = brotli("abc");
  // A single extra byte after a complete stream is enough for a refusal.
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::string> expected;
  };
  // Empty content is still a stream of at least one byte and decompresses to an empty result,
  // whereas zero input bytes are a failure. The optional keeps the two apart.
  const std::vector<Case> cases = {
      {"SmallText", brotli("hello"), "hello"},
      {"EmptyContent", brotli(""), ""},
      {"OutputFarLargerThanInput", brotli(large), large},
      {"BytesAfterStreamEnd", trailing, std::nullopt},
      {"NoBytesAtAll", Bytes{}, std::nullopt},
      {"NotBrotli", bytes_of("<!DOCTYPE html>"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> out = brotli_decompress(c.stream.data(), c.stream.size());
    // Must stop the test on a mismatch, because the comparison below reads the expected value
    // whenever there is output.
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (out) {
      EXPECT_EQ(text_of(*out), *c.expected);
    }
  }
}

TEST(PercentDecodeTest, DecodesAndReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The number of replacements follows what could still have been a valid sequence. F0 9F 8E is a
  // proper start cut short by x, so it becomes one. C0 can't start any sequence and AF can't stand
  // alone, which gives two. ED may not be followed by A0, so each of the three surrogate bytes is
  // replaced separately.
  const std::vector<Case> cases = {
      {"Ascii", "/a%20b%2Fc", "/a b/c"},
      {"LowerCaseHex", "%e6%9b%b2", "曲"},
      {"RawUtf8PassesThrough", "/曲谱", "/曲谱"},
      {"PercentWithoutTwoHexDigitsStays", "%4/%zz%", "%4/%zz%"},
      {"LoneContinuationByte", "a%80b", "a" + fffd + "b"},
      {"Latin1Byte", "caf%E9", "caf" + fffd},
      {"TruncatedSequenceIsOneReplacement", "%F0%9F%8Ex", fffd + "x"},
      {"OverlongEncodingByteByByte", "%C0%AF", fffd + fffd},
      {"SurrogateByteByByte", "%ED%A0%80", fffd + fffd + fffd},
      {"FourByteSequence", "%F0%9F%8E%B5", "\xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace lumora::framework

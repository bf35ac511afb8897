// Runs the built lumora-asset-packer on a small front end and reads back what it generated.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "framework/csp.hpp"

namespace lumora::framework {
namespace {

namespace fs = std::filesystem;

// LUMORA_BINARY_DIR must be defined as a string at compile time, which ties the tests to the
// packer of one build tree.
const fs::path kPacker = fs::path(LUMORA_BINARY_DIR) / "bin" / "lumora-asset-packer";

// A file that can't be opened yields an empty string rather than an error, so a missing output
// shows up as a failed comparison in the caller. Binary mode keeps the bytes of the compressed
// blobs unchanged.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& path, std::string_view content) {
  // Names such as "assets/a.js" need their directory first, because an ofstream doesn't create
  // one.
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the packer starts.
  std::ofstream(path, std::ios::binary) << content;
}

int run_packer(const fs::path& dist, const fs::path& out) {
  // The quotes let the two directories contain spaces, but not a single quote. Only standard
  // output is dropped, so messages on standard error still reach the test log.
  const std::string command = kPacker.string() + " '" + dist.string() + "' '" + out.string() + "' >/dev/null";
  const int status = std::system(command.c_str());
  // A shell that didn't exit normally gives -1, which differs from every exit code. A program that
  // can't be found would exit with 127 and look like a refusal, which is why SetUp checks that the
  // packer exists.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hash sources in the generated file between two markers, in the order written.
std::vector<std::string> hashes_between(const std::string& text, std::string_view from, std::string_view to) {
  // The first occurrence of the start marker must be present and lie before that of the end
  // marker; if the start marker is missing, substr throws.
  const std::size_t begin = text.find(from), end = text.find(to);
  const std::string section = text.substr(begin, end - begin);
  static const std::regex hash("'sha256-[A-Za-z0-9+/]+=*'");
  return {std::sregex_token_iterator(section.begin(), section.end(), hash), std::sregex_token_iterator()};
}

// Gives each test its own temporary tree. The two directories inside it are only names at first:
// write() creates the front end's, and the output directory is left to the packer.
class AssetPackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPacker)) << "build lumora-asset-packer first: " << kPacker;
    // mkdtemp replaces the six X characters in place, so it needs a mutable string, and the final
    // name can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "lumora-packer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dist_ = root_ / "dist";
    out_ = root_ / "out";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, and then no directory may
    // have been made.
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_, dist_, out_;
};

TEST_F(AssetPackerTest, GeneratesSortedScriptHashesPageTableAndRoundTrippingBlobs) {
  // Sorted keys: the blob numbers follow this order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"about.html", "<!doctype html><script src=\"/assets/a.js\"></script><script>boot()</script>"},
      {"assets/a.js", "export const a = 1;"},
      {"assets/b.js", "export const b = 2;"},
      {"assets/big.js", std::string(1536 * 1024, ';') + "wasm()"},  // over the large-file threshold
      {"assets/s.css", "body{margin:0}"},
      {"index.html", "<!DOCTYPE html><html><head><script type=\"module\" src=\"/assets/a.js\"></script>"
                     "</head><body><div id=\"app\"></div></body></html>"},
  };
  for (const auto& [name, content] : files) write(dist_ / name, content);
  ASSERT_EQ(run_packer(dist_, out_), 0);

  const std::string cpp = read(out_ / "embedded_assets.cpp");
  // The three .js files are hashed over their whole content. The style sheet and the pages must
  // add nothing to this list.
  std::vector<std::string> scripts = {csp_hash_source(files[1].second), csp_hash_source(files[2].second),
                                      csp_hash_source(files[3].second)};
  // The generated list is ordered by hash text, not by file name, so the expected one is sorted
  // the same way before the exact comparison.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(hashes_between(cpp, ".script_hashes", ".page_hashes"), scripts);
  // This page has an external and an inline script, and only the text between the inline tags,
  // boot(), is hashed. A page without inline scripts still gets an entry, with an empty list.
  EXPECT_NE(cpp.find("{\"/about.html\", {\"" + csp_hash_source("boot()") + "\"}}"), std::string::npos) << cpp;
  EXPECT_NE(cpp.find("{\"/index.html\", {}}"), std::string::npos) << cpp;

  const std::string assembly = read(out_ / "embedded_assets.S");
  // GNU linkers may assume that an assembled object without this section needs an executable
  // stack.
  EXPECT_NE(assembly.find(".section .note.GNU-stack"), std::string::npos);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const std::string start = "lumora_asset_" + std::to_string(i) + "_start";
    // For i = 1 this looks for {"/assets/a.js", lumora_asset_1_start, which ties the key, with its
    // leading slash, to the blob of the same number.
    EXPECT_NE(cpp.find("{\"/" + files[i].first + "\", " + start + ","), std::string::npos);
    // The path must be absolute, so that the assembler finds the blob from any working directory.
    EXPECT_NE(assembly.find(".incbin \"" + (fs::absolute(out_) / "blobs" / (std::to_string(i) + ".br")).string()),
              std::string::npos);
    const std::string blob = read(out_ / "blobs" / (std::to_string(i) + ".br"));
    const std::optional<Bytes> bytes =
        brotli_decompress(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), files[i].second);
  }
}

TEST_F(AssetPackerTest, RewritesOnlyWhatChanged) {
  write(dist_ / "index.html", "<!DOCTYPE html><html></html>");
  write(dist_ / "assets/a.js", "export const a = 1;");
  write(dist_ / "assets/b.js", "export const b = 2;");
  ASSERT_EQ(run_packer(dist_, out_), 0);
  // The sorted keys make assets/a.js blob 0, assets/b.js blob 1 and index.html blob 2. The times
  // recorded below share the indexes of this list.
  const std::vector<fs::path> outputs = {out_ / "embedded_assets.S", out_ / "embedded_assets.cpp",
                                         out_ / "blobs/0.br", out_ / "blobs/1.br", out_ / "blobs/2.br"};
  std::vector<fs::file_time_type> times;
  for (const fs::path& output : outputs) times.push_back(fs::last_write_time(output));
  const std::string assembly = read(out_ / "embedded_assets.S");

  ASSERT_EQ(run_packer(dist_, out_), 0);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(fs::last_write_time(outputs[i]), times[i]) << outputs[i] << " rewritten without a change";
  }

  write(dist_ / "assets/a.js", "export const a = 3;");  // one byte differs
  ASSERT_EQ(run_packer(dist_, out_), 0);
  const std::string cpp = read(out_ / "embedded_assets.cpp");
  EXPECT_NE(cpp.find(csp_hash_source("export const a = 3;")), std::string::npos);
  EXPECT_EQ(cpp.find(csp_hash_source("export const a = 1;")), std::string::npos);
  // The assembler's .incbin is not seen by dependency scanning; its text must change with a blob.
  EXPECT_NE(read(out_ / "embedded_assets.S"), assembly);
  // Index 3 is blobs/1.br, the unchanged assets/b.js.
  EXPECT_EQ(fs::last_write_time(out_ / "blobs/1.br"), times[3]) << "unchanged blob rewritten";
}

// Covers a directory that exists but has no index.html, and a directory that doesn't exist. Both
// must end with a failure code.
TEST_F(AssetPackerTest, RefusesFrontEndWithoutEntryPage) {
  write(dist_ / "assets/a.js", "export const a = 1;");
  EXPECT_NE(run_packer(dist_, out_), 0);
  EXPECT_NE(run_packer(root_ / "missing", out_), 0);
}

}  // namespace
}  // namespace lumora::framework

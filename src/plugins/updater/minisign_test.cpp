// Signatures made by the real minisign tool, checked by the updater's gate before anything is
// written over the installed executable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "plugins/updater/minisign.hpp"
#include "plugins/updater/update.hpp"

extern char** environ;

namespace lumora::plugins::updater {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that is missing or cannot be opened reads as an empty string, not as an error. sign()
// leans on that: if the tool wrote no signature, the caller gets empty text, which then fails to
// parse.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
Bytes read_bytes(const fs::path& file) {
  auto text = read_text(file);
  return {text.begin(), text.end()};
}
void write_bytes(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
}
// The encoded length that libsodium reports counts a closing NUL, which the final resize drops.
// Three input bytes give a buffer of 5 and a string of 4 characters.
std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}
// Writes `bytes` beside `target` as a download would, and gives the file's path.
std::string stage(const fs::path& target, const Bytes& bytes) {
  // The dotted name lies in the target's own directory, so the tests that count directory entries
  // after an install also notice a staged file that was left behind.
  auto staged = target.parent_path() / ("." + target.filename().string() + ".update-test");
  write_bytes(staged, bytes);
  return staged.string();
}
// ASSERT_EQ needs a function returning void, and a failure leaves just this function: the caller
// carries on with whatever files exist. Standard input comes from /dev/null, so a tool that asks
// for something gets end of file rather than hanging the test.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command; }

// Two key pairs and an update file of 64 KiB, made once by minisign.
class Minisign : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share the keys and the build file and must not
  // change them; they spoil copies in memory or work in a subdirectory of their own.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "minisign-test-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
    // -W makes keys without a password, which the later signing needs since no one can type one
    // there.
    for (const char* name : {"a", "b"})
      run("minisign -G -W -f -p " + (dir_ / name).string() + ".pub -s " + (dir_ / name).string() + ".key");
    Bytes file(64 * 1024);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + 7);
    write_bytes(dir_ / "build", file);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Signs `file` with key "a" (or `key`) and gives the .minisig text.
  static std::string sign(const fs::path& file, const std::string& flags, const std::string& key = "a") {
    // The signature goes beside the file under one fixed name. The old one is deleted first, since
    // otherwise a failed run of the tool would hand back the signature of an earlier call. The
    // flags are pasted into a shell command, so a comment with blanks or tabs must bring its own
    // quotes.
    auto sig = file.string() + ".minisig";
    fs::remove(sig);
    [&] { run("minisign -S " + flags + " -s " + (dir_ / key).string() + ".key -m " + file.string() + " -x " + sig); }();
    return read_text(sig);
  }
  static std::string pubkey(const std::string& key = "a") { return to_base64(read_text(dir_ / (key + ".pub"))); }
  static Bytes build() { return read_bytes(dir_ / "build"); }

  static inline fs::path dir_;
};

TEST_F(Minisign, ToolSignaturesVerifyInBothForms) {
  const struct {
    const char* name;
    const char* flags;
    bool prehashed;
  } forms[] = {{"prehashed", "-t 'version:0.3.0\tfile:build'", true}, {"legacy", "-l -t 'version:0.3.0'", false}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto signature = parse_signature(sign(dir_ / "build", form.flags));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, form.prehashed);
    auto key = decode_public_key(pubkey());
    ASSERT_TRUE(key) << key.error();
    auto comment = verify(build(), signature.value(), key.value());
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(trusted_comment_field(comment.value(), "version"), "0.3.0");
  }
}

TEST_F(Minisign, ConfiguredKeyOfTheStandInDecodes) {
  auto key = decode_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDc1NDc3ODhEMENFQjQ3RQpSV1IrdE03UWlIZFVSMFZjV2xyMEt5V1c1cVFTZFUxNXBDU09sOFRtUTRoVFFkaFNrSWxSd0grNwo=");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "47547788D0CEB47E");
}

// What the page's check announced, what arrived, and the key the build trusts.
struct Candidate {
  Bytes file;
  std::string signature_text;
  std::string pubkey;
  std::string version = "0.3.0";
};

// One way to ruin a good update. spoil runs after the file has been signed with sign_flags, so it
// can break the file, signature, key or announced version independently, and error is a part of
// the message that the refusal must contain.
struct RefusalCase {
  const char* name;
  const char* sign_flags;
  std::function<void(Candidate&)> spoil;
  const char* error;
};

// Flips one byte of the signature line's decoded bytes at `offset`.
void flip_in_line(std::string& text, int line_index, std::size_t offset) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    // For a last line without a line feed nl is npos; the huge count that results is cut by substr
    // to the end of the text.
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  auto raw = from_base64(lines[line_index]);
  raw[offset] ^= 0x01;
  lines[line_index] = to_base64(raw);
  text.clear();
  for (const auto& line : lines) text += line + "\n";
}

TEST_F(Minisign, InstallRefusesEveryBadCandidateAndLeavesTheInstalledFileUntouched) {
  const std::string good = "-t 'version:0.3.0\tfile:build'";
  const RefusalCase cases[] = {
      {"FlippedByteInFile", good.c_str(), [](Candidate& c) { c.file[1000] ^= 0x01; }, "file does not match"},
      {"FlippedByteInLegacySignedFile", "-l", [](Candidate& c) { c.file[0] ^= 0x80; }, "file does not match"},
      {"TruncatedFile", good.c_str(), [](Candidate& c) { c.file.resize(c.file.size() - 1); }, "file does not match"},
      {"EmptyFile", good.c_str(), [](Candidate& c) { c.file.clear(); }, "file does not match"},
      {"FlippedByteInSignature", good.c_str(), [](Candidate& c) { flip_in_line(c.signature_text, 1, 40); },
       "file does not match"},
      {"FlippedByteInTrustedComment", good.c_str(),
       [](Candidate& c) { c.signature_text.replace(c.signature_text.find("file:build"), 10, "file:bUild"); },
       "trusted comment does not match"},
      {"FlippedByteInGlobalSignature", good.c_str(), [](Candidate& c) { flip_in_line(c.signature_text, 3, 5); },
       "trusted comment does not match"},
      {"AnotherKey", good.c_str(), [](Candidate& c) { c.pubkey = pubkey("b"); }, "made with another key"},
      {"ForgedKeyIdOfAnotherKey", good.c_str(),
       [](Candidate& c) {
         // Key "b"'s material under key "a"'s id: the id matches, the signature must not.
         auto a = from_base64(from_base64(pubkey("a")).substr(from_base64(pubkey("a")).find('\n') + 1));
         auto b_file = from_base64(pubkey("b"));
         auto b = from_base64(b_file.substr(b_file.find('\n') + 1));
         // A decoded key line starts with two algorithm bytes, then the eight of the id, then the
         // key, so this swaps in just the id.
         b.replace(2, 8, a.substr(2, 8));
         c.pubkey = to_base64("untrusted comment: forged\n" + to_base64(b) + "\n");
       },
       "file does not match"},
      {"SignedByTheOtherKey", "-t 'version:0.3.0'", [](Candidate& c) { c.pubkey = pubkey("b"); }, "another key"},
      {"Downgrade", "-t 'version:0.1.0'", [](Candidate& c) { c.version = "0.1.0"; }, "refusing to install 0.1.0"},
      {"SameVersion", "-t 'version:0.2.1'", [](Candidate& c) { c.version = "0.2.1"; }, "refusing to install 0.2.1"},
      // minisign's own comment ("timestamp:…\tfile:…") names no version: it would replay any build.
      {"DefaultCommentWithoutVersion", "", [](Candidate&) {}, "the signed trusted comment carries no version"},
      {"LegacyDefaultCommentWithoutVersion", "-l", [](Candidate&) {}, "the signed trusted comment carries no version"},
      {"VersionOnlyInAnotherField", "-t 'file:version:0.3.0'", [](Candidate&) {},
       "the signed trusted comment carries no version"},
      {"EmptyVersion", "-t 'version:\tfile:build'", [](Candidate&) {}, "signed version  is not the announced"},
      {"AnnouncedVersionDiffersFromSigned", good.c_str(), [](Candidate& c) { c.version = "0.4.0"; },
       "signed version 0.3.0 is not the announced version 0.4.0"},
      {"SignatureNotMinisign", good.c_str(), [](Candidate& c) { c.signature_text = "hello\n"; }, "invalid signature"},
      {"UnsignedFile", good.c_str(), [](Candidate& c) { c.signature_text.clear(); }, "invalid signature"},
  };
  const auto target = dir_ / "installed" / "lumora-omr-desktop";
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new directory for each case, so that the entry count at the end cannot be upset by an
    // earlier one.
    fs::remove_all(target.parent_path());
    fs::create_directories(target.parent_path());
    write_bytes(target, Bytes{'o', 'l', 'd'});
    fs::permissions(target, fs::perms(0755));

    Candidate candidate{.file = build(), .signature_text = sign(dir_ / "build", test.sign_flags), .pubkey = pubkey()};
    test.spoil(candidate);
    UpdateInfo update{.version = *framework::parse_semver(candidate.version), .version_text = candidate.version,
                      .notes = {}, .pub_date = {}, .url = {}, .signature = to_base64(candidate.signature_text), .raw = {}};
    // The installed version is 0.2.1 in every case. Downgrade and SameVersion sign and announce
    // the same number, so their signatures hold and only the comparison with 0.2.1 can refuse
    // them.
    auto done = install_update(stage(target, candidate.file), update, candidate.pubkey,
                               *framework::parse_semver("0.2.1"), target.string());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(test.error), std::string::npos) << done.error();
    EXPECT_EQ(read_bytes(target), (Bytes{'o', 'l', 'd'}));
    // Just the installed file may remain: a refused update must also take its staged copy away.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(Minisign, InstallReplacesTheFileWhileItsProgramRuns) {
  const auto target = dir_ / "running" / "lumora-omr-desktop";
  fs::create_directories(target.parent_path());
  // A real program is needed here, because Linux refuses to open a running executable for writing
  // (ETXTBSY); the install can only succeed by giving the name to another file.
  fs::copy_file("/bin/sleep", target, fs::copy_options::overwrite_existing);
  // Differs from the usual modes of new files, so finding it again afterwards shows that the
  // install carried it over.
  fs::permissions(target, fs::perms(0750));
  std::string path = target.string(), seconds = "30";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

  UpdateInfo update{.version = *framework::parse_semver("0.3.0"), .version_text = "0.3.0", .notes = {},
                    .pub_date = {}, .url = {}, .signature = to_base64(sign(dir_ / "build", "-t 'version:0.3.0'")), .raw = {}};
  auto done = install_update(stage(target, build()), update, pubkey(), *framework::parse_semver("0.2.1"),
                             target.string());
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(read_bytes(target), build());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
  EXPECT_EQ(::kill(pid, 0), 0) << "the running program must keep running";
  // Linux adds "(deleted)" to this link once the program's file has lost its name. The process
  // thus still runs from the old file, which was not overwritten in place.
  EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string().ends_with("(deleted)"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace lumora::plugins::updater

// The update check and download against the stand-in update server (real HTTPS on 127.0.0.1), and
// the decisions on the server's answers.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "plugins/plugin_test_support.hpp"
#include "plugins/updater/plugin.hpp"
#include "plugins/updater/transport.hpp"
#include "plugins/updater/update.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the server
// inherits this process's environment.
extern char** environ;

namespace lumora::plugins::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The installed version in the answer tests. The service tests expect the same 0.2.1 from the app
// as `currentVersion`.
const framework::SemVer current = *framework::parse_semver("0.2.1");

// A file that cannot be opened reads as empty rather than failing, so a comparison with known
// contents is what reveals it.
Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UpdateEndpoint, FillsEveryPlaceholderWithThisBuildsValues) {
  EXPECT_EQ(fill_endpoint("https://h/api/updater/{{target}}/{{arch}}/{{current_version}}?again={{arch}}",
                          {.target = "linux", .arch = "x86_64", .current_version = "0.2.1"}),
            "https://h/api/updater/linux/x86_64/0.2.1?again=x86_64");
  // A name that is not known and a placeholder without its closing braces both pass through
  // unchanged.
  EXPECT_EQ(fill_endpoint("https://h/{{unknown}}/{{target", {.target = "t", .arch = "a", .current_version = "v"}),
            "https://h/{{unknown}}/{{target");
  // uname() names the kernel's machine, so this part holds where the build runs on Linux with a
  // kernel of its own architecture.
  struct utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(build_target(), "linux");
  EXPECT_EQ(build_arch(), std::string_view(machine.machine));
}

TEST(UpdateAnswer, IsAnUpdateOnlyWhenNewer) {
  // Builds a complete answer in which nothing but the version varies, so the outcome of a case
  // rests on the version comparison.
  auto record = [](const char* version) {
    return json{{"version", version}, {"notes", "n"}, {"pub_date", "2025-01-15T08:00:00Z"},
                {"url", "https://h/f"}, {"signature", "c2ln"}}.dump();
  };
  // Pre-releases rank below their release: 0.3.0-beta.1 is still above 0.2.1 and is offered, while
  // 0.2.1-rc.1 is below 0.2.1 and is not.
  const struct {
    const char* name;
    long status;
    std::string body;
    std::optional<std::string> update;  // the version offered, or none
  } cases[] = {
      {"NoContent", 204, "", std::nullopt},
      {"Newer", 200, record("0.3.0"), "0.3.0"},
      {"NewerWithPrefix", 200, record("v0.2.2"), "0.2.2"},
      {"NewerPreRelease", 200, record("0.3.0-beta.1"), "0.3.0-beta.1"},
      {"Same", 200, record("0.2.1"), std::nullopt},
      {"Older", 200, record("0.1.9"), std::nullopt},
      {"PreReleaseOfTheInstalled", 200, record("0.2.1-rc.1"), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto answer = parse_update_answer(test.status, test.body, current);
    // Having no update is a success with an empty optional. The outer Result must hold a value in
    // all these cases, and the inner optional tells whether an update is offered.
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->has_value(), test.update.has_value());
    if (test.update) {
      // For "v0.2.2" this expects "0.2.2", the text without its prefix.
      EXPECT_EQ(answer.value()->version_text, *test.update);
      EXPECT_EQ(answer.value()->notes, "n");
      EXPECT_EQ(answer.value()->url, "https://h/f");
    }
  }
}

TEST(UpdateAnswer, RefusesAnswersThatAreNoUpdateRecord) {
  // The status is judged before the body, so "{}" with 500 reports the status and not the missing
  // fields. An array is valid JSON but is refused like broken text, since the fields are looked up
  // in an object.
  const struct {
    const char* name;
    long status;
    std::string body;
    const char* error;
  } cases[] = {
      {"ServerError", 500, "{}", "HTTP 500"},
      {"NotFound", 404, "", "HTTP 404"},
      {"NotJson", 200, "<html>", "no JSON object"},
      {"JsonArray", 200, "[]", "no JSON object"},
      {"NoSignature", 200, R"({"version":"0.3.0","url":"https://h/f"})", "lacks"},
      {"NoUrl", 200, R"({"version":"0.3.0","signature":"x"})", "lacks"},
      {"VersionNotSemVer", 200, R"({"version":"latest","url":"https://h/f","signature":"x"})", "invalid version"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto answer = parse_update_answer(test.status, test.body, current);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(test.error), std::string::npos) << answer.error();
  }
}

// tools/stand-in-service/update-server.mjs on a free port, for the whole suite.
class UpdaterService : public ::testing::Test {
 protected:
  // Starts the server with its stdout on a pipe and waits for one line of JSON, which supplies the
  // origin, port, CA file and public key used by the tests. The server and its state directory are
  // shared by the suite.
  static void SetUpTestSuite() {
    // mkdtemp() writes the chosen name over the X characters, so it needs a mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "update-server-test-XXXXXX").string();
    state_dir_ = fs::path(::mkdtemp(pattern.data()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end of the pipe; the child has no use for the read end
    // and closes it.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = LUMORA_SOURCE_DIR "/tools/stand-in-service/update-server.mjs";
    std::string state = state_dir_.string();
    std::vector<std::string> args = {"node", script, "--port", "0", "--state-dir", state};
    // These pointers refer into the strings of `args`, which must stay unchanged until the spawn.
    // The list ends with a null pointer, as the call requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Looks up `node` in PATH. The call returns an error number directly instead of setting errno,
    // so 0 is success.
    ASSERT_EQ(::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ), 0);
    // The parent must also give up its write end. While it stays open, a server that dies early
    // would not produce end of file, and the loop below would sit in poll() until the timeout.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string line;
    pollfd waiting{.fd = out[0], .events = POLLIN, .revents = 0};
    char c;
    // Reads single bytes up to the first newline. The 60 seconds apply to each wait, not to the
    // whole line; a timeout, end of file or read error ends the loop with whatever has arrived.
    while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 60'000) > 0 && ::read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
    // An empty or partial line parses to a discarded value, which is no object, so a failed start
    // ends in the assertion below with the text received.
    ready_ = json::parse(line, nullptr, false);
    ASSERT_TRUE(ready_.is_object() && ready_.value("ready", false)) << "update server did not start: " << line;
  }
  static void TearDownTestSuite() {
    // The check matters when the spawn failed: kill() with pid 0 would signal this process's whole
    // group. Waiting for the exit keeps the server from using its state directory while it is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(state_dir_);
  }

  // Gives each test a directory of its own ("install-1", "install-2" and so on) holding just an
  // executable with the contents "old". Tests rely on that to tell whether the file was replaced
  // and whether a staged file was left behind.
  void SetUp() override {
    target_dir_ = state_dir_ / ("install-" + std::to_string(++installs_));
    fs::create_directories(target_dir_);
    target_ = target_dir_ / "lumora-omr-desktop";
    std::ofstream(target_) << "old";
  }

  static std::string origin() { return ready_["origin"].get<std::string>(); }
  // The server's certificate comes from an authority outside the system store, so its CA file has
  // to be added for the connection to succeed.
  static TransportOptions trusted() { return {.extra_ca_file = ready_["caFile"].get<std::string>(), .user_agent = {}}; }
  // Reads the build from the server's own directory, as the reference for what a download or an
  // installation must produce.
  static Bytes build(const std::string& name) { return read_bytes(state_dir_ / "updates" / name); }

  // An updater whose one endpoint answers in `mode`, installing into this test's target.
  std::unique_ptr<UpdaterPlugin> updater(const std::string& mode, std::optional<TransportOptions> transport = {},
                                         const json& settings = json::object()) {
    // The mode travels in the path and selects the server's behaviour. The placeholders are left
    // in, because filling them is the plugin's work.
    return updater_at(origin() + "/m/" + mode + "/api/updater/{{target}}/{{arch}}/{{current_version}}", transport,
                      settings);
  }
  // An absent `transport` means the trusted one. Passing an explicit empty TransportOptions is how
  // a test leaves the server's authority out.
  std::unique_ptr<UpdaterPlugin> updater_at(const std::string& endpoint, std::optional<TransportOptions> transport = {},
                                            const json& settings = json::object()) {
    auto plugin = std::make_unique<UpdaterPlugin>(
        UpdaterOptions{.install_path = target_.string(), .transport = transport ? *transport : trusted()});
    // The braces around the single endpoint make a one-element JSON array, the form
    // parse_updater_config requires.
    json config = {{"active", true}, {"endpoints", {endpoint}}, {"pubkey", ready_["pubkey"]}};
    // Merged last, so `settings` can add keys or replace the defaults above.
    config.update(settings);
    // ASSERT macros return void and cannot be used in a function that returns a value, hence
    // EXPECT here and in check_rid.
    EXPECT_TRUE(plugin->initialize(*app_.app, &config));
    return plugin;
  }
  // The same server under a second host name.
  static std::string elsewhere() { return "https://localhost:" + std::to_string(ready_["port"].get<int>()); }

  // Runs a check and gives the id that the download and install commands take. When the check
  // fails or offers nothing, the expectation or the command that follows reports it, as the id is
  // then 0.
  static std::uint64_t check_rid(UpdaterPlugin& plugin) {
    auto checked = testing::call(plugin, "check", json::object());
    EXPECT_TRUE(checked && checked->ok) << (checked ? checked->error() : "unhandled");
    return checked && checked->value.is_object() ? checked->value.value("rid", std::uint64_t{0}) : 0;
  }

  Bytes installed() const { return read_bytes(target_); }
  // The count includes the target itself, so 1 means that no staged file remains.
  std::size_t files_beside_target() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(target_dir_), fs::directory_iterator()));
  }

  static inline fs::path state_dir_;
  static inline pid_t pid_ = 0;
  static inline json ready_;
  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at 0 and give tests the same directory.
  static inline int installs_ = 0;
  testing::TestApp app_ = testing::make_test_app();
  fs::path target_dir_, target_;
};

TEST_F(UpdaterService, CheckAsksTheFilledEndpointAndAnswersTheRecordThePageReads) {
  auto plugin = updater("newer");
  auto checked = testing::call(*plugin, "check", json::object());
  ASSERT_TRUE(checked && checked->ok) << checked->error();
  const auto& record = checked->value;
  EXPECT_TRUE(record["rid"].is_number_unsigned());
  EXPECT_EQ(record["currentVersion"], "0.2.1");
  EXPECT_EQ(record["version"], "0.3.0");
  EXPECT_EQ(record["date"], "2025-01-15T08:00:00Z");
  // The server puts the version it was asked with into the notes, which shows that
  // {{current_version}} was filled in.
  EXPECT_EQ(record["body"], "Stand-in build 0.3.0 (asked by 0.2.1)");
  EXPECT_EQ(record["rawJson"]["url"], origin() + "/updates/build-0.3.0");

  auto asked = https_get(origin() + "/__update/requests", trusted());
  ASSERT_TRUE(asked) << asked.error();
  auto paths = json::parse(asked->body);
  ASSERT_FALSE(paths.empty());
  // The server is shared, so earlier tests may have left entries in this list; the last one
  // belongs to the check above. The path is expected without the "/m/newer" prefix.
  EXPECT_EQ(paths.back(), "/api/updater/linux/" + std::string(build_arch()) + "/0.2.1");
}

TEST_F(UpdaterService, CheckAnswersNullForNoContentDowngradeAndTheSameVersion) {
  // In these modes a check must succeed with a null value. A page can thus tell being up to date
  // from a check that failed, which the next test covers.
  for (const char* mode : {"none", "downgrade", "same"}) {
    SCOPED_TRACE(mode);
    auto plugin = updater(mode);
    auto checked = testing::call(*plugin, "check", json::object());
    ASSERT_TRUE(checked && checked->ok) << checked->error();
    EXPECT_TRUE(checked->value.is_null()) << checked->value.dump();
  }
}

TEST_F(UpdaterService, CheckFailsOnBadAnswersAndOnAnUntrustedCertificate) {
  // nullopt selects the trusted transport in updater_at. The last case uses a mode that otherwise
  // offers an update, so its failure comes from the certificate alone.
  const struct {
    const char* mode;
    std::optional<TransportOptions> transport;
    const char* error;
  } cases[] = {
      {"error", std::nullopt, "HTTP 500"},
      {"not-json", std::nullopt, "no JSON object"},
      {"newer", TransportOptions{}, "request failed"},  // the stand-in's authority is not trusted
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    auto plugin = updater(test.mode, test.transport);
    auto checked = testing::call(*plugin, "check", json::object());
    ASSERT_TRUE(checked && !checked->ok);
    EXPECT_NE(checked->error().find(test.error), std::string::npos) << checked->error();
  }
}

TEST_F(UpdaterService, DownloadAndInstallReplacesTheExecutableWithTheSignedBuild) {
  for (const char* mode : {"newer", "legacy"}) {
    SCOPED_TRACE(mode);
    // Both rounds share one directory, so the target is reset; otherwise the second round would
    // start from the build installed by the first.
    std::ofstream(target_) << "old";
    auto plugin = updater(mode);
    auto rid = check_rid(*plugin);
    auto done = testing::call(*plugin, "download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(done && done->ok) << done->error();
    EXPECT_TRUE(done->value.is_null());
    // The comparison goes through std::string because `mode` is a plain pointer, and == on two
    // pointers would compare addresses.
    EXPECT_EQ(installed(), build(std::string("build-0.3.0") + (mode == std::string("legacy") ? "-legacy" : "")));
    // The staged file was renamed over the target, so it must no longer exist under its own name.
    EXPECT_EQ(files_beside_target(), 1u);
    // A successful installation uses up the id, so the same update cannot be installed twice.
    auto again = testing::call(*plugin, "install", {{"rid", rid}});
    ASSERT_TRUE(again && !again->ok);
    EXPECT_NE(again->error().find("no update with id"), std::string::npos) << again->error();
  }
}

TEST_F(UpdaterService, DownloadAndInstallRefusesBadBuildsAndLeavesTheExecutableAlone) {
  // The first two cases fail in the signature check. The last two carry a valid signature and fail
  // on the version in the signed comment, which check_update_file reads only after the signature
  // has passed.
  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"mis-signed", "file does not match its signature"},
      {"wrong-key", "made with another key"},
      {"version-mismatch", "signed version 9.9.9 is not the announced version 0.3.0"},
      {"unversioned", "the signed trusted comment carries no version"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    auto plugin = updater(test.mode);
    auto rid = check_rid(*plugin);
    auto done = testing::call(*plugin, "download_and_install", {{"rid", rid}});
    ASSERT_TRUE(done && !done->ok);
    EXPECT_NE(done->error().find(test.error), std::string::npos) << done->error();
    // The target is not reset between cases: none may change it, so a wrong replacement would show
    // here at once.
    EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(files_beside_target(), 1u);
  }
}

TEST_F(UpdaterService, DownloadThenInstallAsSeparateSteps) {
  auto plugin = updater("newer");
  auto rid = check_rid(*plugin);
  // Installing before the download must fail without dropping the update, because the same id is
  // used for the steps below.
  auto early = testing::call(*plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(early && !early->ok);
  EXPECT_NE(early->error().find("has not been downloaded"), std::string::npos) << early->error();

  auto downloaded = testing::call(*plugin, "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded && downloaded->ok) << downloaded->error();
  // Downloading alone leaves the executable as it was.
  EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));

  // The id may also arrive nested in an `update` object, and not just at the top level as in the
  // calls above.
  auto done = testing::call(*plugin, "install", {{"update", {{"rid", rid}}}});
  ASSERT_TRUE(done && done->ok) << done->error();
  EXPECT_EQ(installed(), build("build-0.3.0"));
}

// The signature is already checked at the end of the download. A refused file is not remembered,
// so a later install reports that nothing was downloaded instead of a signature error.
TEST_F(UpdaterService, SeparateDownloadRefusesAMisSignedBuild) {
  auto plugin = updater("mis-signed");
  auto rid = check_rid(*plugin);
  auto downloaded = testing::call(*plugin, "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded && !downloaded->ok);
  auto install = testing::call(*plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(install && !install->ok);
  EXPECT_NE(install->error().find("has not been downloaded"), std::string::npos) << install->error();
  EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));
}

TEST_F(UpdaterService, CallsWithoutAKnownUpdateAreRefused) {
  auto plugin = updater("newer");
  // Covers a missing id, a number that was never handed out and an id of the wrong type. The
  // string "1" must be refused and not converted to a number.
  for (const json& args : {json::object(), json{{"rid", 999}}, json{{"rid", "1"}}}) {
    SCOPED_TRACE(args.dump());
    auto done = testing::call(*plugin, "download_and_install", args);
    ASSERT_TRUE(done && !done->ok);
  }
  // This plugin was never initialized, so its check must give an error that names the missing
  // endpoint.
  UpdaterPlugin unconfigured;
  auto checked = testing::call(unconfigured, "check", json::object());
  ASSERT_TRUE(checked && !checked->ok);
  EXPECT_EQ(checked->error(), "the updater has no endpoint configured");
}

TEST_F(UpdaterService, DownloadStreamsIntoAFileBesideTheTargetWithStartedProgressAndFinished) {
  std::vector<json> events;
  // Calls the transport directly, without the plugin, so the staged file can be examined before an
  // installation renames it.
  auto file = download_to_file({.url = origin() + "/updates/build-0.3.0", .endpoint = origin() + "/api/updater",
                                .target = target_.string(), .max_size = 1 << 20},
                               trusted(), [&](const json& e) { events.push_back(e); });
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::path(file.value()).parent_path(), target_dir_);
  EXPECT_TRUE(fs::path(file.value()).filename().string().starts_with(".lumora-omr-desktop.update-"));
  EXPECT_EQ(fs::status(file.value()).permissions(), fs::perms(0600));
  const auto bytes = read_bytes(file.value());
  EXPECT_EQ(bytes, build("build-0.3.0"));
  // The least possible sequence for a file with contents is Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::size_t sum = 0;
  // Skips the first and last event. The chunks in between must add up to the file size, however
  // the transfer was split.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, bytes.size());
  // Removed by hand because the path belongs to the caller after a success; left in place, it
  // would spoil the file counts below.
  fs::remove(file.value());

  // The plain http address needs no listener: the request has to fail either way, and the error
  // expected is that of the request, not an HTTP status.
  const struct {
    const char* name;
    std::string url;
    const char* error;
  } failures[] = {
      {"Missing", origin() + "/updates/no-such-build", "download failed: HTTP 404"},
      {"PlainHttp", "http://127.0.0.1:1/build", "request failed"},
  };
  for (const auto& test : failures) {
    SCOPED_TRACE(test.name);
    // The empty braces pass a DownloadEvents without a target, so a download must also work when
    // nobody listens.
    auto failed = download_to_file({.url = test.url, .endpoint = origin(), .target = target_.string(), .max_size = 1 << 20},
                                   trusted(), {});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(test.error), std::string::npos) << failed.error();
    EXPECT_EQ(files_beside_target(), 1u);
  }
}

TEST_F(UpdaterService, DownloadStopsAtTheSizeLimitAndLeavesNoFile) {
  // The limit is 4096 bytes: 5000 must fail and exactly 4096 must pass, so the bound is inclusive.
  // The 5000-byte stream is requested with and without `length=1`, and both must end in the same
  // message.
  const struct {
    const char* name;
    std::string path;
    bool fits;
  } cases[] = {
      {"StreamedOverTheLimit", "/__update/stream/5000", false},
      {"AnnouncedOverTheLimit", "/__update/stream/5000?length=1", false},
      {"ExactlyTheLimit", "/__update/stream/4096?length=1", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto file = download_to_file({.url = origin() + test.path, .endpoint = origin(), .target = target_.string(),
                                  .max_size = 4096},
                                 trusted(), {});
    ASSERT_EQ(file.has_value(), test.fits) << (file ? file.value() : file.error());
    if (test.fits) {
      // The whole file must be there, not one cut off at the limit.
      EXPECT_EQ(fs::file_size(file.value()), 4096u);
      fs::remove(file.value());
    } else {
      EXPECT_EQ(file.error(), "download failed: the update is larger than the limit of 4096 bytes");
    }
    EXPECT_EQ(files_beside_target(), 1u);
  }

  // The limit is a setting of the updater.
  auto plugin = updater("newer", {}, {{"maxDownloadSize", 16}});
  auto done = testing::call(*plugin, "download_and_install", {{"rid", check_rid(*plugin)}});
  ASSERT_TRUE(done && !done->ok);
  EXPECT_EQ(done->error(), "download failed: the update is larger than the limit of 16 bytes");
  EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang is asked through __has_feature in
// the next branch.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Peak resident memory in bytes since the last reset_peak_memory().
std::size_t peak_memory() {
  // The kernel gives the value in kB. For "VmHWM:   20480 kB", substr(6) drops the label, stoul
  // skips the blanks and stops at the unit, and the result is 20480 * 1024 = 20971520 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  // Reached when the status has no such line.
  return 0;
}
// Writing 5 to clear_refs sets the peak back to the current resident size. The temporary stream is
// flushed and closed at the end of the statement, so the reset is done on return.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(UpdaterService, AHugeDownloadKeepsMemoryBoundedAndIsRefusedByItsSignature) {
  auto plugin = updater("huge");
  auto rid = check_rid(*plugin);
  // Reset after the check, so memory used by earlier tests or by the check itself does not hide
  // growth during the download.
  reset_peak_memory();
  const auto before = peak_memory();
  auto done = testing::call(*plugin, "download_and_install", {{"rid", rid}});
  // The peak cannot fall without another reset, so the unsigned subtraction does not wrap around.
  const auto grown = peak_memory() - before;
  ASSERT_TRUE(done && !done->ok);
  // This error comes from the signature check, which runs on the finished file, so the download
  // was not cut short by the size limit.
  EXPECT_NE(done->error().find("file does not match its signature"), std::string::npos) << done->error();
  // 96 MiB went through; what the process holds stays far below that. AddressSanitizer keeps freed
  // blocks resident in its quarantine, so there the figure says nothing about the download.
  if (!kAddressSanitizer) EXPECT_LT(grown, std::size_t{32} << 20);
  EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(files_beside_target(), 1u);
}

TEST_F(UpdaterService, RedirectsToAnotherHostStayWithinTheScopeOfTheUpdateEndpoint) {
  // Each mode runs the complete path from check to installation. The refused redirect must leave
  // the old executable and no staged file, just like a bad signature.
  const struct {
    const char* mode;
    const char* error;  // none: the build is installed
  } downloads[] = {
      {"redirect-inside", nullptr},
      {"elsewhere", nullptr},  // a download host of its own, redirecting within itself
      {"redirect-away", "leaves the scope of the update endpoint"},
  };
  for (const auto& test : downloads) {
    SCOPED_TRACE(test.mode);
    // An earlier case may have installed the build, so the old contents are restored before each
    // round.
    std::ofstream(target_) << "old";
    auto plugin = updater(test.mode);
    auto done = testing::call(*plugin, "download_and_install", {{"rid", check_rid(*plugin)}});
    ASSERT_TRUE(done);
    if (!test.error) {
      ASSERT_TRUE(done->ok) << done->error();
      EXPECT_EQ(installed(), build("build-0.3.0"));
    } else {
      ASSERT_FALSE(done->ok);
      EXPECT_NE(done->error().find(test.error), std::string::npos) << done->error();
      EXPECT_EQ(installed(), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(files_beside_target(), 1u);
  }

  // The placeholders end up inside the query of the redirect URL. fill_endpoint replaces them
  // there too, since it treats the endpoint as plain text.
  const std::string endpoint = "/m/newer/api/updater/{{target}}/{{arch}}/{{current_version}}";
  const struct {
    const char* name;
    std::string endpoint;
    bool answered;
  } checks[] = {
      {"EndpointRedirectsOnItsHost", origin() + "/__update/redirect?to=" + endpoint, true},
      {"EndpointRedirectsToAnotherHost", origin() + "/__update/redirect?to=" + elsewhere() + endpoint, false},
  };
  for (const auto& test : checks) {
    SCOPED_TRACE(test.name);
    auto checked = testing::call(*updater_at(test.endpoint), "check", json::object());
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->ok, test.answered) << checked->error();
    // The message is compared so that an unrelated failure, such as a certificate error for the
    // second name, does not pass as a refused redirect.
    if (!test.answered) {
      EXPECT_NE(checked->error().find("leaves the scope of the update endpoint"), std::string::npos) << checked->error();
    }
  }
}

TEST(UpdateRedirect, FollowsOnlyHttpsOnTheSameHostOrWithinTheEndpointsScope) {
  // The explicit port is part of the scope, while the path is not: a redirect to /files/b on this
  // host and port is allowed.
  const std::string endpoint = "https://updates.example:8443/api/updater/linux/x86_64/0.2.1";
  // The permission is one-way: another host may redirect to the endpoint's scope, but the endpoint
  // may not send the client to another host. Without a port, https means 443, which does not match
  // 8443. User info is refused even on the same host, and text that is no URL gives false.
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://cdn.example/a", "https://cdn.example/b", true},
      {"https://cdn.example/a", "https://updates.example:8443/files/b", true},
      {"https://updates.example:8443/x", "https://cdn.example/b", false},
      {"https://cdn.example/a", "https://updates.example/files/b", false},  // another port
      {"https://cdn.example/a", "http://cdn.example/b", false},
      {"https://cdn.example/a", "https://user@cdn.example/b", false},
      {"https://cdn.example/a", "not a url", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.from) + " -> " + test.to);
    EXPECT_EQ(redirect_allowed(test.from, test.to, endpoint), test.allowed);
  }
}

}  // namespace
}  // namespace lumora::plugins::updater

// The shell plug-in through page calls: the scope rule, the open rule, and channel messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "framework/acl.hpp"
#include "framework/dirs.hpp"
#include "plugins/shell/plugin.hpp"

namespace lumora::plugins::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// The four child-process entries of the main window's table.
framework::CommandScope table_entries() {
  // Only the two sidecar entries below carry this list. The python3 and open entries have none, so
  // a page can set no variable for them.
  const json env = {"OMR_MODEL_DIR", "OMR_DEVICE"};
  return {.allow = {json{{"name", "omr-sidecar"}, {"sidecar", true}, {"args", true}, {"env", env}},
                    json{{"name", "omr-sidecar-bin"}, {"cmd", "$RESOURCE/sidecar-dist/omr-sidecar-aarch64-apple-darwin"},
                         {"args", true}, {"env", env}},
                    json{{"name", "python3"}, {"args", true}},
                    json{{"name", "open"}, {"cmd", "xdg-open"}, {"args", true}}},
          .deny = {}};
}

// One reply as the page would see it: on success the value is the command's result, on failure it
// is the error text as a JSON string.
struct Answer {
  bool ok;
  json value;
};

// Drives the plug-in the way a page does, through invoke() with a scope and a responder, but with
// small shell scripts in a temporary folder standing in for the sidecar and the system's opener.
// Channel messages land in messages_, which is filled from other threads and must be read under
// mutex_.
class ShellPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel processes apart. Tests within one process reuse
    // the same path one after another, which is why TearDown deletes it.
    dir_ = fs::temp_directory_path() / ("shell-plugin-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sidecar-dist");
    // Prints its arguments joined by spaces, so a test can tell from the output which arguments
    // arrived.
    write_script(dir_ / "sidecar-dist" / "omr-sidecar", "#!/bin/sh\necho \"side-car $*\"\n");
    // Records its first argument without adding a newline, so the file's content can be compared
    // exactly with the target. The file's existence alone shows that the opener ran.
    write_script(dir_ / "opener", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_ / "opened").string() + "\"\n");
    ShellSettings settings{.opener = (dir_ / "opener").string(),
                           .lookup = ProgramLookup{dir_.string(), {"sidecar-dist/omr-sidecar"}},
                           .open_channel = [this](const json& reference, const std::string&) {
                             // Only reference 7 leads to a channel; with any other reference the
                             // opener returns an empty optional, which lets a test provoke a
                             // failing spawn.
                             if (reference != "__CHANNEL__:7") return std::optional<framework::ChannelSender>();
                             // Runs on the thread that reads the program's output, not on the
                             // test's thread, hence the lock and the wake-up for wait_messages().
                             return std::optional(framework::ChannelSender([this](const json& m) {
                               std::lock_guard lock(mutex_);
                               messages_.push_back(m);
                               changed_.notify_all();
                             }));
                           }};
    plugin_ = std::make_unique<ShellPlugin>(std::move(settings));
  }
  void TearDown() override {
    // Goes first: destroying the process manager kills what still runs and waits for the last
    // channel message. That message uses mutex_, changed_ and messages_, which are declared after
    // plugin_ and would otherwise be destroyed before it.
    plugin_.reset();
    fs::remove_all(dir_);
  }

  static void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    // The execute bit is needed for execve. The temporary stream above is already closed here,
    // which matters because Linux refuses to execute a file that is still open for writing.
    fs::permissions(path, fs::perms::owner_all);
  }

  // Sends one page call and blocks until its reply arrives. The invocation points at scope_, so
  // entries a test adds beforehand apply to the next call.
  Answer call(const std::string& command, json args) {
    // Shared with the reply callback, which may run on another thread. A promise takes one value,
    // so a second reply to the same call would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    framework::Invocation invocation{
        .command = "plugin:shell|" + command, .args = std::move(args), .body = {}, .window_label = "main",
        .webview_label = "main", .scopes = {&scope_},
        .responder = framework::Responder([promise](framework::Responder::Reply reply) {
          promise->set_value({reply.ok, json::parse(reply.json)});
        })};
    EXPECT_TRUE(plugin_->invoke(command, invocation));
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // Waits until at least `count` messages have come in since the test began, not `count` new ones;
  // false after ten seconds. The lock is released on return, so callers take it again before
  // reading messages_.
  bool wait_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
  }

  fs::path dir_;
  // A fresh copy for each test, so entries pushed by one test do not reach another.
  framework::CommandScope scope_ = table_entries();
  std::unique_ptr<ShellPlugin> plugin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> messages_;
};

TEST_F(ShellPluginTest, ProgramMustBeAnEntryNameWithTheSameSidecarFlag) {
  struct Case {
    const char* program;
    bool sidecar;
    const char* error;  // nullptr: starts
  };
  // The name must match exactly, including case, and the sidecar flag must agree with the entry:
  // omr-sidecar has it and omr-sidecar-bin lacks it, so each is refused with the opposite value.
  // python3 passes the scope but its entry has neither a command nor the flag, so it fails one
  // step later with a different error.
  const Case cases[] = {
      {"omr-sidecar", true, nullptr},
      {"omr-sidecar", false, "program not allowed on the configured shell scope: omr-sidecar"},
      {"omr-sidecar-bin", true, "program not allowed on the configured shell scope: omr-sidecar-bin"},
      {"/bin/sh", false, "program not allowed on the configured shell scope: /bin/sh"},
      {"sh", false, "program not allowed on the configured shell scope: sh"},
      {"OPEN", false, "program not allowed on the configured shell scope: OPEN"},
      {"python3", false, "failed to start python3: its shell scope entry names no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto answer = call("execute", {{"program", c.program}, {"args", {"-c", "print(1)"}},
                                   {"options", {{"sidecar", c.sidecar}}}});
    if (c.error) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
    } else {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value["stdout"], "side-car -c print(1)\n");
      EXPECT_EQ(answer.value["code"], 0);
      EXPECT_TRUE(answer.value["signal"].is_null());
    }
  }
}

TEST_F(ShellPluginTest, EntryWithAResourcePathRunsThatFile) {
  auto expected = fs::path(*framework::path_variable("$RESOURCE")) / "sidecar-dist/omr-sidecar-aarch64-apple-darwin";
  auto answer = call("execute", {{"program", "omr-sidecar-bin"}, {"args", json::array()}});
  // Whether the file exists depends on the machine and build, so both outcomes are checked. When
  // it is absent, execve fails with ENOENT, and the child reports that number through the status
  // pipe.
  if (!fs::exists(expected)) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "failed to start " + expected.string() + ": No such file or directory (os error 2)");
  } else {
    // The stand-in: with no input it announces itself and ends.
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_THAT(answer.value["stdout"].get<std::string>(), HasSubstr("\"event\":\"started\""));
  }
}

TEST_F(ShellPluginTest, SpawnStreamsChannelMessagesAndTakesStdin) {
  scope_.allow.push_back(json{{"name", "cat"}, {"cmd", "/bin/cat"}, {"args", true}, {"env", {"A"}}});
  // The scope accepts cat here; the call fails because the opener knows no channel 99.
  EXPECT_FALSE(call("spawn", {{"program", "cat"}, {"onEvent", "__CHANNEL__:99"}}).ok);
  auto spawned = call("spawn", {{"program", "cat"}, {"args", json::array()}, {"options", {{"env", {{"A", "1"}}}}},
                                {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(spawned.ok) << spawned.value;
  int pid = spawned.value.get<int>();
  EXPECT_TRUE(call("stdin_write", {{"pid", pid}, {"buffer", "{\"id\":\"req_1\"}\n"}}).ok);
  // A buffer may also be a list of byte values: 104, 105, 10 are "hi" and a newline.
  EXPECT_TRUE(call("stdin_write", {{"pid", pid}, {"buffer", {104, 105, 10}}}).ok);
  // Both echoes must be in before the kill, since SIGKILL could otherwise end cat before it has
  // written them back.
  ASSERT_TRUE(wait_messages(2));
  EXPECT_TRUE(call("kill", {{"pid", pid}}).ok);
  ASSERT_TRUE(wait_messages(3));
  std::lock_guard lock(mutex_);
  // The order is fixed because a single writer thread per program takes the queued writes in call
  // order.
  EXPECT_EQ(messages_[0], (json{{"event", "Stdout"}, {"payload", "{\"id\":\"req_1\"}\n"}}));
  EXPECT_EQ(messages_[1], (json{{"event", "Stdout"}, {"payload", "hi\n"}}));
  // A program ended by a signal has no exit code: 9 is SIGKILL, and the code stays null.
  EXPECT_EQ(messages_[2], (json{{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", 9}}}}));
}

TEST_F(ShellPluginTest, WritingToAnEndedProgramFailsWithAText) {
  scope_.allow.push_back(json{{"name", "true"}, {"cmd", "/bin/true"}, {"args", false}});
  auto spawned = call("spawn", {{"program", "true"}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(spawned.ok);
  // The program prints nothing, so its first message is the end notice.
  ASSERT_TRUE(wait_messages(1));
  auto written = call("stdin_write", {{"pid", spawned.value}, {"buffer", "x\n"}});
  EXPECT_FALSE(written.ok);
  // The end notice is sent just before the process is removed from the list, so the write may find
  // no such process or hit a closed pipe. The two texts differ, but both contain the pid, which is
  // all that is checked.
  EXPECT_THAT(written.value.get<std::string>(), HasSubstr(std::to_string(spawned.value.get<int>())));
  // With "args" false, a single argument is enough for a refusal, with the same text as for an
  // unknown program.
  auto with_args = call("execute", {{"program", "true"}, {"args", {"x"}}});
  EXPECT_EQ(with_args.value, "program not allowed on the configured shell scope: true");
}

TEST_F(ShellPluginTest, OpenTakesOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/desktop-auth?x=1", true},
      {"http://127.0.0.1:47631/", true},
      {"mailto:support@example.com", true},
      {"tel:10086", true},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"HTTPS://example.com", false},
      // `\w` takes letters and digits of every script, as a Unicode-aware engine has it.
      {"https://例子.cn/", true},
      {"mailto:张三@example.com", true},
      {"https://ürün.com.tr/", true},
      {"tel:١٢٣٤", true},
      {"https://\u3000example.com", false},  // an ideographic space is no word character
      {"https://-例子.cn", false},
      {"mailto:\n张三", false},
      {"https://\xff\xfe" "example.com", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(open_target_allowed(c.target), c.allowed);
  }

  auto refused = call("open", {{"path", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.value.get<std::string>(), HasSubstr("refused to open file:///etc/passwd"));
  // The refusal must come before the handler is run, not merely be reported.
  EXPECT_FALSE(fs::exists(dir_ / "opened"));

  ASSERT_TRUE(call("open", {{"path", "https://example.com/a"}}).ok);
  // The reply to "open" comes once the handler has started, not when it has finished, so the file
  // is polled for: 100 rounds of 20 ms, about two seconds at most.
  for (int i = 0; i < 100 && !fs::exists(dir_ / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream opened(dir_ / "opened");
  std::string target((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(target, "https://example.com/a");
}

TEST_F(ShellPluginTest, PageSetsOnlyTheEntrysVariablesAndNoWorkingDirectory) {
  struct Case {
    const char* name;
    json options;
    const char* error;  // nullptr: runs
  };
  // One name outside the entry's list refuses the whole call, as with OMR_DEVICE next to
  // LD_PRELOAD; the permitted variable does not rescue it.
  const Case cases[] = {
      {"the front end's variables", {{"sidecar", true}, {"env", {{"OMR_MODEL_DIR", "/m"}, {"OMR_DEVICE", "cpu"}}}}, nullptr},
      {"a preloaded library", {{"sidecar", true}, {"env", {{"OMR_DEVICE", "cpu"}, {"LD_PRELOAD", "/tmp/x.so"}}}},
       "environment variable not allowed on the configured shell scope: LD_PRELOAD"},
      {"a search path", {{"sidecar", true}, {"env", {{"PATH", "/tmp"}}}},
       "environment variable not allowed on the configured shell scope: PATH"},
      {"a working directory", {{"sidecar", true}, {"cwd", "/tmp"}},
       "invalid args `options` for command `execute`: cwd: a page cannot choose the working directory of a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("execute", {{"program", "omr-sidecar"}, {"options", c.options}});
    if (c.error) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
    } else {
      EXPECT_TRUE(answer.ok) << answer.value;
    }
  }
  // An entry without an "env" list takes none.
  scope_.allow.push_back(json{{"name", "true"}, {"cmd", "/bin/true"}, {"args", false}});
  EXPECT_EQ(call("execute", {{"program", "true"}, {"options", {{"env", {{"OMR_DEVICE", "cpu"}}}}}}).value,
            "environment variable not allowed on the configured shell scope: OMR_DEVICE");
}

TEST_F(ShellPluginTest, OpenEntryTakesOneExistingFileOrAnAddressOfTheRule) {
  // The table's entry, run with the recording opener in place of the system's.
  scope_.allow.back()["cmd"] = (dir_ / "opener").string();
  const auto file = dir_ / "乐谱 1.musicxml";
  std::ofstream(file) << "<score-partwise/>";
  fs::create_symlink(file, dir_ / "link.musicxml");
  struct Case {
    std::vector<std::string> args;
    bool runs;
  };
  // A plain path must be absolute and name an existing file, directly or through a link; anything
  // else has to pass the address rule. The case with an embedded zero byte matters because a C
  // string would end there and name the real file.
  const Case cases[] = {
      {{file.string()}, true},
      {{(dir_ / "link.musicxml").string()}, true},
      {{"https://例子.cn/"}, true},
      {{"mailto:张三@example.com"}, true},
      {{"file:///etc/passwd"}, false},
      {{"smb://host/share"}, false},
      {{"javascript:alert(1)"}, false},
      {{"--manual"}, false},
      {{"-h"}, false},
      {{dir_.string()}, false},                            // a folder
      {{(dir_ / "missing.musicxml").string()}, false},
      {{"乐谱 1.musicxml"}, false},                         // relative
      {{std::string(file.string()) + '\0' + "x"}, false},
      {{}, false},
      {{file.string(), "--manual"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no argument") : c.args.front());
    // Clears the previous case's record, so that the file's presence speaks for this case alone.
    fs::remove(dir_ / "opened");
    auto answer = call("execute", {{"program", "open"}, {"args", c.args}});
    EXPECT_EQ(answer.ok, c.runs) << answer.value;
    if (c.runs) {
      // No polling is needed here, unlike with the "open" command: execute answers only after the
      // program has ended.
      std::ifstream opened(dir_ / "opened");
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(opened)), {}), c.args.front());
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "opened"));
    }
  }
  // The argument rule holds for spawn as well as for execute; the channel is valid, so the refusal
  // comes from the argument.
  auto refused = call("spawn", {{"program", "open"}, {"args", {"--manual"}}, {"onEvent", "__CHANNEL__:7"}});
  EXPECT_EQ(refused.value, "refused to open --manual: only an existing file by its absolute path, or a web (http, "
                           "https), mail or telephone address may be opened");
  EXPECT_EQ(call("execute", {{"program", "open"}, {"args", json::array()}}).value,
            "open takes exactly one argument: the file or address to open");
}

TEST_F(ShellPluginTest, ExitEndsProgramsStillRunning) {
  scope_.allow.push_back(json{{"name", "sleep"}, {"cmd", "/bin/sleep"}, {"args", true}});
  auto spawned = call("spawn", {{"program", "sleep"}, {"args", {"30"}}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(spawned.ok);
  plugin_->on_exit();
  // running() counts programs not yet reaped, so zero right after on_exit() means it waited for
  // their end and did not just send the signal.
  EXPECT_EQ(plugin_->processes().running(), 0u);
  ASSERT_TRUE(wait_messages(1));
  std::lock_guard lock(mutex_);
  // Signal 9 shows that the program was killed rather than having slept out its 30 seconds.
  EXPECT_EQ(messages_.back()["payload"]["signal"], 9);
}

TEST_F(ShellPluginTest, DenyEntryWins) {
  // The allow entry for the same name still matches, yet the deny entry prevails, and the page
  // gets the same text as for a program that is not listed.
  scope_.deny.push_back(json{{"name", "omr-sidecar"}});
  auto answer = call("execute", {{"program", "omr-sidecar"}, {"options", {{"sidecar", true}}}});
  EXPECT_EQ(answer.value, "program not allowed on the configured shell scope: omr-sidecar");
}

}  // namespace
}  // namespace lumora::plugins::shell

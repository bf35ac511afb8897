#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "framework/acl.hpp"
#include "plugins/fs/plugin.hpp"
#include "scope_fixture.hpp"

namespace lumora::plugins::fs {
namespace {

using framework::CommandScope;
using framework::Invocation;
using framework::Responder;
using nlohmann::json;

CommandScope scope_of(std::initializer_list<const char*> patterns) {
  CommandScope scope;
  for (const char* p : patterns) scope.allow.push_back(json{{"path", p}});
  return scope;
}

// The grants of the main window's table.
const CommandScope write_text_scope = scope_of({"$DOWNLOAD/**", "$DOCUMENT/**", "$TEMP/**", "$APPDATA/**"});
const CommandScope appdata_scope = scope_of({"$APPDATA/**"});

class FsPluginTest : public ::testing::Test {
 protected:
  void TearDown() override { framework::picked_paths().clear(); }

  // Runs one command to its answer; the work runs inline here.
  Responder::Reply call(std::string_view command, json args, const CommandScope& scope, std::string body = {}) {
    Responder::Reply reply;
    bool answered = false;
    Invocation invocation{.command = "plugin:fs|" + std::string(command),
                          .args = std::move(args),
                          .body = std::vector<std::uint8_t>(body.begin(), body.end()),
                          .window_label = "main",
                          .webview_label = "main",
                          .scopes = {&scope},
                          .responder = Responder([&](Responder::Reply r) {
                            reply = std::move(r);
                            answered = true;
                          })};
    EXPECT_TRUE(plugin->invoke(command, invocation));
    EXPECT_TRUE(answered) << command;
    return reply;
  }

  static std::string rejection(const Responder::Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.json;
    return reply.ok ? std::string() : json::parse(reply.json).get<std::string>();
  }

  testing::ScopeHome home;
  std::unique_ptr<framework::Plugin> plugin =
      make_plugin({.paths = home.resolver(), .run = [](std::function<void()> task) { task(); }});
};

TEST_F(FsPluginTest, ReadsAndChecksHistoryUnderAppData) {
  std::filesystem::create_directories(home.appdata() + "/db");
  home.write("data/com.lumora.omr/db/history.json", "[{\"id\":\"\xe4\xb9\x90\"}]");

  auto read = call("read_text_file", {{"path", home.appdata() + "/db/history.json"}}, appdata_scope);
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.binary);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "[{\"id\":\"\xe4\xb9\x90\"}]");

  EXPECT_EQ(call("exists", {{"path", home.appdata() + "/db/history.json"}}, appdata_scope).json, "true");
  EXPECT_EQ(call("exists", {{"path", home.appdata() + "/db/none.json"}}, appdata_scope).json, "false");
  EXPECT_EQ(rejection(call("read_text_file", {{"path", home.appdata() + "/db/none.json"}}, appdata_scope)),
            "failed to open " + home.appdata() + "/db/none.json: No such file or directory");
}

// What the history store checks its own last write against: a rewrite gives a new inode.
TEST_F(FsPluginTest, StatTellsSizeTimeAndInodeAndSeesARewrite) {
  std::filesystem::create_directories(home.appdata() + "/db");
  const std::string file = home.appdata() + "/db/history.json";
  home.write("data/com.lumora.omr/db/history.json", "[]");
  auto first = call("stat", {{"path", file}}, appdata_scope);
  ASSERT_TRUE(first.ok) << first.json;
  auto info = json::parse(first.json);
  EXPECT_EQ(info["isFile"], true);
  EXPECT_EQ(info["isDirectory"], false);
  EXPECT_EQ(info["size"], 2);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(info["mtime"].get<double>(), static_cast<double>(now_ms), 60000.0);

  ASSERT_TRUE(call("write_text_file", {{"path", file}}, appdata_scope, "[]").ok);
  auto again = json::parse(call("stat", {{"path", file}}, appdata_scope).json);
  EXPECT_EQ(again["size"], 2);
  EXPECT_NE(again["ino"], info["ino"]);

  EXPECT_EQ(json::parse(call("stat", {{"path", home.appdata() + "/db"}}, appdata_scope).json)["isDirectory"], true);
  EXPECT_EQ(rejection(call("stat", {{"path", home.appdata() + "/db/none.json"}}, appdata_scope)),
            "failed to stat " + home.appdata() + "/db/none.json: No such file or directory");
}

TEST_F(FsPluginTest, RefusesPathsOutsideTheScope) {
  home.write("outside/secret", "s");
  std::filesystem::create_symlink("/etc", home.appdata() + "/etc");
  struct Case {
    const char* command;
    std::string path;
    std::string refused;  // the path named in the refusal
  };
  const Case cases[] = {
      {"read_text_file", home.appdata() + "/../../outside/secret", home.path("outside/secret")},
      {"read_text_file", home.appdata() + "/etc/passwd", home.appdata() + "/etc/passwd"},
      {"read_text_file", home.path("data/com.lumora.omr-evil/history.json"),
       home.path("data/com.lumora.omr-evil/history.json")},
      {"exists", home.path("outside/secret"), home.path("outside/secret")},
      {"exists", home.path("Downloads/x"), home.path("Downloads/x")},
      {"stat", home.appdata() + "/etc/passwd", home.appdata() + "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    EXPECT_EQ(rejection(call(c.command, {{"path", c.path}}, appdata_scope)), "forbidden path: " + c.refused);
  }
}

TEST_F(FsPluginTest, TextWritesReachDocumentsAndDownloadsButByteWritesOnlyWhenPicked) {
  for (const char* folder : {"Documents", "Downloads"}) {
    SCOPED_TRACE(folder);
    std::string target = home.path(std::string(folder) + "/score.musicxml");
    EXPECT_TRUE(call("write_text_file", {{"path", target}, {"options", nullptr}}, write_text_scope, "<score/>").ok);
    EXPECT_EQ(home.read(std::string(folder) + "/score.musicxml"), "<score/>");

    EXPECT_EQ(rejection(call("write_file", {{"path", target}, {"options", nullptr}}, appdata_scope, "bytes")),
              "forbidden path: " + target);
    framework::picked_paths().add_file(target);
    EXPECT_TRUE(call("write_file", {{"path", target}, {"options", nullptr}}, appdata_scope, "bytes").ok);
    EXPECT_EQ(home.read(std::string(folder) + "/score.musicxml"), "bytes");
  }
  // A place the user picked outside every scope.
  std::string chosen = home.path("outside/chosen.musicxml");
  EXPECT_EQ(rejection(call("write_text_file", {{"path", chosen}}, write_text_scope, "x")), "forbidden path: " + chosen);
  framework::picked_paths().add_file(chosen);
  EXPECT_TRUE(call("write_text_file", {{"path", chosen}}, write_text_scope, "x").ok);
}

TEST_F(FsPluginTest, BareNameWithTempBaseDirectoryLandsInTemp) {
  auto reply = call("write_text_file", {{"path", "export.musicxml"}, {"options", {{"baseDir", 12}}}},
                    write_text_scope, "<score-partwise/>");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(home.read("tmp/export.musicxml"), "<score-partwise/>");
  // The same base directory does not lift a name out of it.
  EXPECT_EQ(rejection(call("write_text_file", {{"path", "../outside/x"}, {"options", {{"baseDir", 12}}}},
                           write_text_scope, "x")),
            "forbidden path: " + home.path("outside/x"));
}

TEST_F(FsPluginTest, MkdirStaysInsideAppData) {
  EXPECT_TRUE(call("mkdir", {{"path", home.appdata() + "/db"}, {"options", {{"recursive", true}}}}, appdata_scope).ok);
  EXPECT_TRUE(call("mkdir", {{"path", home.appdata() + "/history"}}, appdata_scope).ok);
  EXPECT_TRUE(std::filesystem::is_directory(home.appdata() + "/db"));
  EXPECT_TRUE(std::filesystem::is_directory(home.appdata() + "/history"));
  EXPECT_FALSE(call("mkdir", {{"path", home.appdata() + "/a/b"}}, appdata_scope).ok);  // parent missing

  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    std::string outside = home.path("outside/made");
    EXPECT_EQ(rejection(call("mkdir", {{"path", outside}, {"options", {{"recursive", recursive}}}}, appdata_scope)),
              "forbidden path: " + outside);
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

TEST_F(FsPluginTest, RejectsMissingAndMistypedArguments) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"exists", json::object(), "invalid args: missing `path`"},
      {"read_text_file", {{"path", 3}}, "invalid args: `path` must be a string"},
      {"mkdir", {{"path", "/x"}, {"options", {{"recursive", "yes"}}}}, "invalid args: `options.recursive` must be a boolean"},
      {"write_file", {{"path", "/x"}, {"options", "w"}}, "invalid args: `options` must be an object"},
      {"write", {{"rid", "one"}}, "invalid args: `rid` must be the number that open answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(rejection(call(c.command, c.args, appdata_scope)), c.error);
  }
  json unknown = json::object();
  Invocation invocation{.command = "plugin:fs|read_file", .args = unknown, .body = {}, .window_label = "main",
                        .webview_label = "", .scopes = {}, .responder = Responder([](Responder::Reply) {})};
  EXPECT_FALSE(plugin->invoke("read_file", invocation));
}

TEST_F(FsPluginTest, OpenAndWriteAppendToAFileInAppData) {
  std::string path = home.appdata() + "/log.txt";
  auto opened = call("open", {{"path", path}, {"options", {{"write", true}, {"create", true}}}}, appdata_scope);
  ASSERT_TRUE(opened.ok) << opened.json;
  json rid = json::parse(opened.json);
  EXPECT_EQ(call("write", {{"rid", rid}}, appdata_scope, "one ").json, "4");
  EXPECT_EQ(call("write", {{"rid", rid}}, appdata_scope, "two").json, "3");
  EXPECT_EQ(home.read("data/com.lumora.omr/log.txt"), "one two");
  EXPECT_EQ(rejection(call("open", {{"path", home.path("outside/x")}, {"options", {{"create", true}}}}, appdata_scope)),
            "forbidden path: " + home.path("outside/x"));
}

// Counts what lies in a folder besides the expected names: leftovers of a failed write.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FsPluginTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  std::filesystem::create_directories(home.appdata() + "/db");
  home.write("data/com.lumora.omr/db/history.json", "[\"old\"]");
  std::string path = home.appdata() + "/db/history.json";

  // The file-size limit makes the write fail midway, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto reply = call("write_text_file", {{"path", path}}, write_text_scope, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(rejection(reply), "failed to write " + path + ": File too large");
  EXPECT_EQ(home.read("data/com.lumora.omr/db/history.json"), "[\"old\"]");
  EXPECT_EQ(entries(home.appdata() + "/db"), std::vector<std::string>{"history.json"});

  // A folder where the file should be: the rename fails and nothing is left behind.
  std::filesystem::create_directories(home.appdata() + "/db/taken");
  EXPECT_FALSE(call("write_file", {{"path", home.appdata() + "/db/taken"}}, appdata_scope, "x").ok);
  EXPECT_EQ(entries(home.appdata() + "/db"), (std::vector<std::string>{"history.json", "taken"}));

  // And a write that succeeds replaces the whole file.
  EXPECT_TRUE(call("write_text_file", {{"path", path}}, write_text_scope, "[]").ok);
  EXPECT_EQ(home.read("data/com.lumora.omr/db/history.json"), "[]");
  EXPECT_EQ(entries(home.appdata() + "/db"), (std::vector<std::string>{"history.json", "taken"}));
}

}  // namespace
}  // namespace lumora::plugins::fs

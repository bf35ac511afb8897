/*
 * Drives the file-system plugin through its command interface against real files in a scratch
 * home. The fixture's call() builds an invocation, runs the work inline and returns the reply, so
 * a test can check the disk right afterwards. Access comes from two sources: the scope passed with
 * the call and the process-wide list of picked paths, which is emptied after each test. The write
 * tests pin down three things together: which path is refused, which file ends up with the new
 * bytes, and what is left in the folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "framework/acl.hpp"
#include "plugins/fs/plugin.hpp"
#include "scope_fixture.hpp"

namespace lumora::plugins::fs {
namespace {

using framework::CommandScope;
using framework::Invocation;
using framework::Responder;
using nlohmann::json;

// Wraps each pattern in the {"path": ...} form of a scope entry. Variables such as $APPDATA stay
// as text here; they are matched against the scratch folders that the fixture's resolver supplies.
CommandScope scope_of(std::initializer_list<const char*> patterns) {
  CommandScope scope;
  for (const char* p : patterns) scope.allow.push_back(json{{"path", p}});
  return scope;
}

// The grants of the main window's table.
const CommandScope write_text_scope = scope_of({"$DOWNLOAD/**", "$DOCUMENT/**", "$TEMP/**", "$APPDATA/**"});
const CommandScope appdata_scope = scope_of({"$APPDATA/**"});

// Tests build on call() for the reply and rejection() for the error text. Each test gets its own
// scratch home and its own plugin, but the picked paths are shared by the whole process.
class FsPluginTest : public ::testing::Test {
 protected:
  // Without this, a path picked in one test would still be granted in the next.
  void TearDown() override { framework::picked_paths().clear(); }

  // Runs one command to its answer; the work runs inline here.
  Responder::Reply call(std::string_view command, json args, const CommandScope& scope, std::string body = {}) {
    // The responder lambda captures these locals by reference. That holds only because the run
    // function below executes tasks at once, so the answer arrives before call() returns.
    Responder::Reply reply;
    bool answered = false;
    Invocation invocation{.command = "plugin:fs|" + std::string(command),
                          .args = std::move(args),
                          .body = std::vector<std::uint8_t>(body.begin(), body.end()),
                          .window_label = "main",
                          .webview_label = "main",
                          .scopes = {&scope},
                          .responder = Responder([&](Responder::Reply r) {
                            // Called before the reply is stored, so a test can look at the process
                            // and the disk at the very moment of the answer.
                            if (at_answer) at_answer();
                            reply = std::move(r);
                            answered = true;
                          })};
    // invoke returns false for a command it does not know, which is a different outcome from a
    // rejected reply.
    EXPECT_TRUE(plugin->invoke(command, invocation));
    EXPECT_TRUE(answered) << command;
    return reply;
  }

  static std::string rejection(const Responder::Reply& reply) {
    // A rejection is a JSON string, so it is parsed to drop the quotes and escapes. A successful
    // reply fails here and yields an empty string, which then also fails the caller's comparison.
    EXPECT_FALSE(reply.ok) << reply.json;
    return reply.ok ? std::string() : json::parse(reply.json).get<std::string>();
  }

  // Runs as a command answers, before its work has ended.
  std::function<void()> at_answer;
  // Must stay above plugin: members are initialised in order of declaration and the plugin's
  // initialiser calls home.resolver(). Destruction runs in reverse, so the plugin goes before its
  // folders.
  testing::ScopeHome home;
  std::unique_ptr<framework::Plugin> plugin =
      make_plugin({.paths = home.resolver(), .run = [](std::function<void()> task) { task(); }});
};

TEST_F(FsPluginTest, ReadsAndChecksHistoryUnderAppData) {
  std::filesystem::create_directories(home.appdata() + "/db");
  // The escapes are one three-byte UTF-8 character, which shows that the bytes come back
  // unchanged. Paths given to home.write are relative to the scratch home, where
  // data/com.lumora.omr is the app data folder.
  home.write("data/com.lumora.omr/db/history.json", "[{\"id\":\"\xe4\xb9\x90\"}]");

  auto read = call("read_text_file", {{"path", home.appdata() + "/db/history.json"}}, appdata_scope);
  ASSERT_TRUE(read.ok);
  // Text comes back as raw bytes, not as JSON, so the content is in bytes and not in json.
  EXPECT_TRUE(read.binary);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "[{\"id\":\"\xe4\xb9\x90\"}]");

  EXPECT_EQ(call("exists", {{"path", home.appdata() + "/db/history.json"}}, appdata_scope).json, "true");
  // A missing file inside the scope is an ordinary answer, false, and not a rejection.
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
  // mtime is in milliseconds since the epoch, and 60000 allows one minute of difference. A value
  // in seconds would miss by far.
  EXPECT_NEAR(info["mtime"].get<double>(), static_cast<double>(now_ms), 60000.0);

  // Writes the same two bytes again, so the size cannot reveal the rewrite and only the inode can.
  ASSERT_TRUE(call("write_text_file", {{"path", file}}, appdata_scope, "[]").ok);
  auto again = json::parse(call("stat", {{"path", file}}, appdata_scope).json);
  EXPECT_EQ(again["size"], 2);
  EXPECT_NE(again["ino"], info["ino"]);

  EXPECT_EQ(json::parse(call("stat", {{"path", home.appdata() + "/db"}}, appdata_scope).json)["isDirectory"], true);
  EXPECT_EQ(rejection(call("stat", {{"path", home.appdata() + "/db/none.json"}}, appdata_scope)),
            "failed to stat " + home.appdata() + "/db/none.json: No such file or directory");
}

// Whether this process still holds the file `file` open.
bool holds_open(const struct stat& file) {
  // Each entry here is a link to one open descriptor. stat follows it to the open file even when
  // that file no longer has a name, which is how a replaced file can still be found.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    // Inode numbers are unique only within one device, so both are compared. Entries that cannot
    // be examined are skipped.
    if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) return true;
  }
  return false;
}

// Freeing the replaced file's blocks takes as long as writing them; the page hears back first.
TEST_F(FsPluginTest, AnswersAWriteBeforeTheReplacedFileIsFreed) {
  std::filesystem::create_directories(home.appdata() + "/db");
  const std::string file = home.appdata() + "/db/big.bin";
  home.write("data/com.lumora.omr/db/big.bin", std::string(1 << 20, 'a'));
  struct stat old {};
  // Taken before the write, because afterwards the path names the new file and the old identity
  // could not be looked up.
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  bool held = false;
  // Runs inside the responder. An open descriptor on the old file at that point means its blocks
  // have not been freed yet.
  at_answer = [&] { held = holds_open(old); };
  ASSERT_TRUE(call("write_file", {{"path", file}, {"options", nullptr}}, appdata_scope, "new").ok);
  EXPECT_TRUE(held);
  // The task ran inline, so its work is over once call() returns and the old file must have been
  // let go.
  EXPECT_FALSE(holds_open(old));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(FsPluginTest, RefusesPathsOutsideTheScope) {
  home.write("outside/secret", "s");
  // A link inside app data that leads out of it; its path fits the pattern as text, so only
  // following the link shows where it ends.
  std::filesystem::create_symlink("/etc", home.appdata() + "/etc");
  struct Case {
    const char* command;
    std::string path;
    std::string refused;  // the path named in the refusal
  };
  // The first path climbs from data/com.lumora.omr by two levels to outside/secret, and the
  // refusal names that resolved path. A path through a link is named as it was given. The "-evil"
  // folder merely begins with the name of app data, so a plain prefix comparison would let it in.
  // exists and stat are refused as well, so they tell nothing about files outside the scope.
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
  // Both folders are granted by write_text_scope and neither by appdata_scope, so the same target
  // gives different results for the two commands.
  for (const char* folder : {"Documents", "Downloads"}) {
    SCOPED_TRACE(folder);
    std::string target = home.path(std::string(folder) + "/score.musicxml");
    EXPECT_TRUE(call("write_text_file", {{"path", target}, {"options", nullptr}}, write_text_scope, "<score/>").ok);
    EXPECT_EQ(home.read(std::string(folder) + "/score.musicxml"), "<score/>");

    EXPECT_EQ(rejection(call("write_file", {{"path", target}, {"options", nullptr}}, appdata_scope, "bytes")),
              "forbidden path: " + target);
    // Picking this one file is enough for the write that was just refused, with the scope
    // unchanged.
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
  // Options may be left out, and then only the last folder is created; a/b below fails because a
  // does not exist.
  EXPECT_TRUE(call("mkdir", {{"path", home.appdata() + "/history"}}, appdata_scope).ok);
  EXPECT_TRUE(std::filesystem::is_directory(home.appdata() + "/db"));
  EXPECT_TRUE(std::filesystem::is_directory(home.appdata() + "/history"));
  EXPECT_FALSE(call("mkdir", {{"path", home.appdata() + "/a/b"}}, appdata_scope).ok);  // parent missing

  // Both modes are tried, and the folder must not exist afterwards: the refusal has to come before
  // anything is created.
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
  // Arguments are checked before the scope. "/x" lies outside app data, yet the errors for mkdir
  // and write_file speak of the options and not of a forbidden path.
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
  // Built by hand because call() expects the command to be known. An unknown command makes invoke
  // return false, and nothing here waits for an answer.
  Invocation invocation{.command = "plugin:fs|read_file", .args = unknown, .body = {}, .window_label = "main",
                        .webview_label = "", .scopes = {}, .responder = Responder([](Responder::Reply) {})};
  EXPECT_FALSE(plugin->invoke("read_file", invocation));
}

TEST_F(FsPluginTest, OpenAndWriteAppendToAFileInAppData) {
  std::string path = home.appdata() + "/log.txt";
  auto opened = call("open", {{"path", path}, {"options", {{"write", true}, {"create", true}}}}, appdata_scope);
  ASSERT_TRUE(opened.ok) << opened.json;
  // The answer to open is the handle that later write calls name as rid.
  json rid = json::parse(opened.json);
  // The answer is the number of bytes written: 4 for "one " with its space, then 3 for "two". The
  // second write continues where the first stopped.
  EXPECT_EQ(call("write", {{"rid", rid}}, appdata_scope, "one ").json, "4");
  EXPECT_EQ(call("write", {{"rid", rid}}, appdata_scope, "two").json, "3");
  EXPECT_EQ(home.read("data/com.lumora.omr/log.txt"), "one two");
  // The scope is checked at open, where the path is given; write receives only a handle.
  EXPECT_EQ(rejection(call("open", {{"path", home.path("outside/x")}, {"options", {{"create", true}}}}, appdata_scope)),
            "forbidden path: " + home.path("outside/x"));
}

// Counts what lies in a folder besides the expected names: leftovers of a failed write.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make comparisons with a
  // literal list stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FsPluginTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  std::filesystem::create_directories(home.appdata() + "/db");
  home.write("data/com.lumora.omr/db/history.json", "[\"old\"]");
  std::string path = home.appdata() + "/db/history.json";

  // The file-size limit makes the write fail midway, as a full disk would: for a file of one name,
  // and for one that a second hard link shares.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "hard-linked" : "one name");
    // The first pass sees a file with a single name; the second adds another name in a different
    // folder, so the listing of db still shows one entry.
    if (shared) std::filesystem::create_hard_link(path, home.path("outside/history-link.json"));
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with "File too large" instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered, so the process may raise it again without privileges. Of the
    // 65536 bytes written below, at most 4096 fit.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so nothing but this call runs under it, and the
    // checks wait until it is restored.
    auto reply = call("write_text_file", {{"path", path}}, write_text_scope, std::string(64 * 1024, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(rejection(reply), "failed to write " + path + ": File too large");
    // In the hard-linked pass this is the harder demand: such a file keeps its inode when written,
    // so the failure has to show before its old content is touched.
    EXPECT_EQ(home.read("data/com.lumora.omr/db/history.json"), "[\"old\"]");
    EXPECT_EQ(entries(home.appdata() + "/db"), std::vector<std::string>{"history.json"});
  }
  EXPECT_EQ(home.read("outside/history-link.json"), "[\"old\"]");
  // Gives history.json a single name again for the writes that follow.
  std::filesystem::remove(home.path("outside/history-link.json"));

  // A folder where the file should be: the rename fails and nothing is left behind.
  std::filesystem::create_directories(home.appdata() + "/db/taken");
  EXPECT_FALSE(call("write_file", {{"path", home.appdata() + "/db/taken"}}, appdata_scope, "x").ok);
  // The folder itself stays in place and no temporary file lies beside it.
  EXPECT_EQ(entries(home.appdata() + "/db"), (std::vector<std::string>{"history.json", "taken"}));

  // And a write that succeeds replaces the whole file.
  EXPECT_TRUE(call("write_text_file", {{"path", path}}, write_text_scope, "[]").ok);
  EXPECT_EQ(home.read("data/com.lumora.omr/db/history.json"), "[]");
  EXPECT_EQ(entries(home.appdata() + "/db"), (std::vector<std::string>{"history.json", "taken"}));
}


// Identity of a file apart from its name: two paths with equal device and inode lead to the same
// file.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// Takes a full path, unlike home.read, whose paths start at the scratch home.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// stat follows symbolic links, so the id of a link is that of the file it finally reaches.
FileId file_id(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_dev, info.st_ino};
}

TEST_F(FsPluginTest, WritesThroughLinksToWhereTheyPointAndKeepsTheLinks) {
  namespace stdfs = std::filesystem;
  std::string docs = home.path("Documents");
  stdfs::create_directories(docs + "/synced");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its target text, first to last
    std::string target;                                      // the file that must hold the new bytes
    bool target_exists;
  };
  // A relative target is resolved from the link's own folder: ../data/com.lumora.omr/b.musicxml
  // from Documents lands in app data, which the scope also grants. In the dangling case the write
  // has to create the target.
  const Case cases[] = {
      {"absolute link", {{docs + "/a.musicxml", docs + "/synced/a.musicxml"}}, docs + "/synced/a.musicxml", true},
      {"relative link into app data",
       {{docs + "/b.musicxml", "../data/com.lumora.omr/b.musicxml"}}, home.appdata() + "/b.musicxml", true},
      {"chain of two links",
       {{docs + "/c.musicxml", "c-step.musicxml"}, {docs + "/c-step.musicxml", "synced/c.musicxml"}},
       docs + "/synced/c.musicxml", true},
      {"dangling link", {{docs + "/d.musicxml", "synced/d-new.musicxml"}}, docs + "/synced/d-new.musicxml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target_exists) std::ofstream(c.target) << "<old/>";
    // A symbolic link can be made before its target exists, so the chain can be laid from first to
    // last.
    for (const auto& [link, to] : c.links) stdfs::create_symlink(to, link);
    const std::string& given = c.links.front().first;

    auto reply = call("write_text_file", {{"path", given}}, write_text_scope, "<new/>");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(read_whole(c.target), "<new/>");
    // The link must still be a link with the same text; a rename onto the given path would have
    // put a regular file in its place.
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(stdfs::is_symlink(link)) << link;
      EXPECT_EQ(stdfs::read_symlink(link).string(), to);
    }
    EXPECT_EQ(file_id(given), file_id(c.target));
  }
  // Nothing but the links and their targets: no temporary file beside either.
  EXPECT_EQ(entries(docs), (std::vector<std::string>{"a.musicxml", "b.musicxml", "c-step.musicxml", "c.musicxml",
                                                     "d.musicxml", "synced"}));
  EXPECT_EQ(entries(docs + "/synced"), (std::vector<std::string>{"a.musicxml", "c.musicxml", "d-new.musicxml"}));
}

TEST_F(FsPluginTest, RefusesALinkWhoseTargetLiesOutsideTheScopeAndWritesNothing) {
  namespace stdfs = std::filesystem;
  std::string docs = home.path("Documents");
  home.write("outside/victim.txt", "old");
  // Three ways out of Documents: to an existing file, to a name that does not exist yet, and
  // through a second link. The middle one matters because there is no file to resolve, only the
  // place where one would be created.
  stdfs::create_symlink(home.path("outside/victim.txt"), docs + "/to-file.musicxml");
  stdfs::create_symlink("../outside/new.txt", docs + "/to-nothing.musicxml");
  stdfs::create_symlink("to-file.musicxml", docs + "/chain.musicxml");
  for (const char* name : {"to-file.musicxml", "to-nothing.musicxml", "chain.musicxml"}) {
    SCOPED_TRACE(name);
    std::string given = docs + "/" + name;
    // The refusal names the path as given and does not reveal where the link leads.
    EXPECT_EQ(rejection(call("write_text_file", {{"path", given}}, write_text_scope, "new")), "forbidden path: " + given);
    EXPECT_TRUE(stdfs::is_symlink(given));
  }
  EXPECT_EQ(home.read("outside/victim.txt"), "old");
  // Neither new.txt nor a temporary file may have appeared next to the target.
  EXPECT_EQ(entries(home.path("outside")), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(entries(docs), (std::vector<std::string>{"chain.musicxml", "to-file.musicxml", "to-nothing.musicxml"}));
}

TEST_F(FsPluginTest, APickedNameReachesItsTargetButALinkInAPickedFolderStaysInside) {
  namespace stdfs = std::filesystem;
  std::string exports = home.path("outside/exports");
  std::string elsewhere = home.path("elsewhere");
  stdfs::create_directories(exports);
  stdfs::create_directories(elsewhere);
  home.write("elsewhere/victim.txt", "old");
  home.write("elsewhere/chosen.musicxml", "old");
  stdfs::create_symlink(elsewhere + "/victim.txt", exports + "/escape.musicxml");
  stdfs::create_symlink(elsewhere + "/new.txt", exports + "/dangling.musicxml");
  stdfs::create_symlink(elsewhere + "/chosen.musicxml", exports + "/chosen.musicxml");
  // Grants the folder and what lies in it. No scope pattern covers outside/exports, so every
  // permission in this test comes from a pick.
  framework::picked_paths().add_directory(exports);

  // chosen.musicxml is refused here as well, since so far only its folder was picked; the same
  // call succeeds further down once the link itself is picked.
  for (const char* name : {"escape.musicxml", "dangling.musicxml", "chosen.musicxml"}) {
    SCOPED_TRACE(name);
    std::string given = exports + "/" + name;
    EXPECT_EQ(rejection(call("write_file", {{"path", given}}, appdata_scope, "new")), "forbidden path: " + given);
  }
  // An ordinary file in the picked folder is accepted, so the refusals above are due to the links.
  EXPECT_TRUE(call("write_file", {{"path", exports + "/plain.musicxml"}}, appdata_scope, "new").ok);
  EXPECT_EQ(home.read("elsewhere/victim.txt"), "old");
  EXPECT_FALSE(stdfs::exists(elsewhere + "/new.txt"));

  // The user picked the link itself: the file it points to is what they chose.
  framework::picked_paths().add_file(exports + "/chosen.musicxml");
  EXPECT_TRUE(call("write_file", {{"path", exports + "/chosen.musicxml"}}, appdata_scope, "new").ok);
  EXPECT_EQ(home.read("elsewhere/chosen.musicxml"), "new");
  EXPECT_TRUE(stdfs::is_symlink(exports + "/chosen.musicxml"));
}

TEST_F(FsPluginTest, HardLinkedNamesAllReadTheNewContent) {
  namespace stdfs = std::filesystem;
  std::string docs = home.path("Documents");
  stdfs::create_directories(docs + "/elsewhere");
  home.write("Documents/score.musicxml", "<old score/>");
  stdfs::create_hard_link(docs + "/score.musicxml", docs + "/elsewhere/same.musicxml");
  // Longer, then shorter than what is there: the file grows and shrinks in place.
  for (const std::string text : {"<a longer new score/>", "<s/>"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(call("write_text_file", {{"path", docs + "/score.musicxml"}}, write_text_scope, text).ok);
    EXPECT_EQ(home.read("Documents/score.musicxml"), text);
    EXPECT_EQ(home.read("Documents/elsewhere/same.musicxml"), text);
    // Replacing by rename would give this name a new inode and leave the other name with the old
    // content. The shared id and a link count of 2 show that the bytes went into the existing
    // file.
    EXPECT_EQ(file_id(docs + "/score.musicxml"), file_id(docs + "/elsewhere/same.musicxml"));
    EXPECT_EQ(stdfs::hard_link_count(docs + "/score.musicxml"), 2u);
  }
  EXPECT_EQ(entries(docs), (std::vector<std::string>{"elsewhere", "score.musicxml"}));
}

TEST_F(FsPluginTest, KeepsModeOwnerAndGroupOfTheFileItReplaces) {
  namespace stdfs = std::filesystem;
  std::string docs = home.path("Documents");
  // Root may hand the file to anyone; another user can only check that its own ids stay.
  bool root = ::geteuid() == 0;
  // As root, ids other than root's own are used, so a replacement file that was not handed over
  // would show up with the wrong owner. They need not belong to an account.
  uid_t owner = root ? 4321 : ::geteuid();
  gid_t group = root ? 8765 : ::getegid();
  // given is the path passed to the command and file is the one examined afterwards; they differ
  // only for the symbolic link.
  struct Case {
    const char* name;
    std::string given;
    std::string file;
  };
  home.write("Documents/plain.musicxml", "old");
  home.write("Documents/shared.musicxml", "old");
  stdfs::create_hard_link(docs + "/shared.musicxml", docs + "/shared-too.musicxml");
  home.write("Documents/real.musicxml", "old");
  stdfs::create_symlink("real.musicxml", docs + "/link.musicxml");
  const Case cases[] = {
      {"one name", docs + "/plain.musicxml", docs + "/plain.musicxml"},
      {"hard link", docs + "/shared.musicxml", docs + "/shared.musicxml"},
      {"symbolic link", docs + "/link.musicxml", docs + "/real.musicxml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.file.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(c.file.c_str(), 0640), 0);
    ASSERT_TRUE(call("write_text_file", {{"path", c.given}}, write_text_scope, "new").ok);
    struct stat info {};
    ASSERT_EQ(::stat(c.file.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(read_whole(c.file), "new");
  }
}

TEST_F(FsPluginTest, RemovesItsOwnStaleTemporariesOnTheNextWriteToThatFolder) {
  namespace stdfs = std::filesystem;
  std::string db = home.appdata() + "/db";
  stdfs::create_directories(db + "/nested");
  stdfs::create_directories(home.appdata() + "/history");
  home.write("outside/kept.txt", "kept");
  // kind says what is put at the path before the write, and removed says whether the write must
  // have cleared it away.
  struct Case {
    std::string path;  // below app data
    enum Kind { File, Folder, Link, Busy } kind;
    bool removed;
  };
  // A leftover is recognised by its full name: a dot, a non-empty name, a dot, exactly 16
  // lower-case hex digits and ".tmp". It need not belong to the file being written, as "other
  // name.json" shows. It must also be a regular file that is not locked and lie directly in the
  // folder of the write.
  const Case cases[] = {
      {"db/.history.json.0123456789abcdef.tmp", Case::File, true},
      {"db/.history.json.ffffffffffffffff.tmp", Case::File, true},
      {"db/.other name.json.00000000000000a1.tmp", Case::File, true},
      {"db/.history.json.0123456789ABCDEF.tmp", Case::File, false},   // not the writer's hex
      {"db/.history.json.0123456789abcde.tmp", Case::File, false},    // 15 digits
      {"db/.history.json.0123456789abcdef0.tmp", Case::File, false},  // 17 digits
      {"db/history.json.0123456789abcdef.tmp", Case::File, false},    // no leading dot
      {"db/..0123456789abcdef.tmp", Case::File, false},               // no name
      {"db/.history.json.0123456789abcdef.tmp.bak", Case::File, false},
      {"db/.history.json.0123456789abcdef.temp", Case::File, false},
      {"db/notes.tmp", Case::File, false},
      {"db/.folder.0123456789abcdef.tmp", Case::Folder, false},
      {"db/.link.0123456789abcdef.tmp", Case::Link, false},
      {"db/.history.json.1111111111111111.tmp", Case::Busy, false},  // another writer is filling it
      {"db/nested/.history.json.2222222222222222.tmp", Case::File, false},
      {"history/.index.json.3333333333333333.tmp", Case::File, false},
  };
  std::vector<int> busy;
  for (const auto& c : cases) {
    std::string path = home.appdata() + "/" + c.path;
    switch (c.kind) {
      case Case::File: std::ofstream(path) << "[\"stale\"]"; break;
      case Case::Folder: stdfs::create_directory(path); break;
      // The target is an existing regular file, so a check that followed the link would take it
      // for a leftover.
      case Case::Link: stdfs::create_symlink(home.path("outside/kept.txt"), path); break;
      case Case::Busy: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // An flock lock belongs to the open file description, so a second open of the file
        // conflicts with it even within the same process. That lets the test play the other
        // writer.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        busy.push_back(fd);
        break;
      }
    }
  }

  // The clean-up happens as part of this one write to db, so the entries in db/nested and history
  // have to stay.
  ASSERT_TRUE(call("write_text_file", {{"path", db + "/history.json"}}, write_text_scope, "[]").ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // symlink_status looks at the link itself, so the link case asks whether the link is there and
    // not whether its target is.
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(home.appdata() + "/" + c.path)), c.removed);
  }
  EXPECT_EQ(home.read("data/com.lumora.omr/db/history.json"), "[]");
  EXPECT_EQ(home.read("outside/kept.txt"), "kept");
  // Closing releases the locks, so it waits until the write and the checks are done.
  for (int fd : busy) ::close(fd);
}

}  // namespace
}  // namespace lumora::plugins::fs

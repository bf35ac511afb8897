/*
 * Tests path permission from the bottom up: glob matching and lexical normalising on plain
 * strings, then PathScope over a temporary tree with links in it, and last how a call's path and
 * base directory become one absolute path. A path has to be inside the scope both by its name and
 * by where its links lead, unless it was picked. Picks live in a shared list, which the fixture
 * clears after each test.
 */
#include "framework/path_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scope_fixture.hpp"

namespace lumora::framework {
namespace {

TEST(GlobMatch, StarsAndSeparators) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/**", "/a/b/c.json", true},
      {"/**", "", false},  // "a/**" is what lies below "a", not "a" itself
      {"/*", "/history.json", true},
      {"/*", "/db/history.json", false},  // one level only
      {"/*", "/.hidden", true},           // dotfiles are ordinary names
      {"/*.png", "/a_thumb.png", true},
      {"/*.png", "/db/a.png", false},
      {"/db/*/x", "/db/y/x", true},
      {"/db/*/x", "/db/y/z/x", false},
      {"/db/**/x", "/db/y/z/x", true},
      {"/?", "/a", true},
      {"/?", "//", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(path_glob_match(c.pattern, c.path), c.matches);
  }
}

TEST(NormalizeLexically, CollapsesDotsAndSeparators) {
  EXPECT_EQ(normalize_lexically("/a/./b//c/"), "/a/b/c");
  // Three steps up from two folders: the one too many is dropped at the root, which leaves
  // /etc/passwd.
  EXPECT_EQ(normalize_lexically("/a/b/../../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(normalize_lexically("/.."), "/");
  // Only the whole names . and .. are special; names that merely begin with dots stay.
  EXPECT_EQ(normalize_lexically("/a/.hidden/..x"), "/a/.hidden/..x");
}

class PathScopeTest : public ::testing::Test {
 protected:
  // The list outlives the fixture, so a pick left in it would still be allowed in later tests.
  void TearDown() override { picked_paths().clear(); }
  testing::ScopeHome home;
};

TEST_F(PathScopeTest, AppDataScopeKeepsItsPathsInside) {
  auto scope = PathScope::from_patterns({"$APPDATA/**"}, {}, home.resolver());
  std::filesystem::create_symlink("/etc", home.path("data/com.lumora.omr/etc-link"));
  std::filesystem::create_symlink(home.path("outside/new.txt"), home.path("data/com.lumora.omr/dangling"));
  // The db folder is never created; a link can be made without its target, and this case is
  // refused for its own name.
  std::filesystem::create_symlink(home.path("data/com.lumora.omr/db"), home.path("outside/into-appdata"));
  struct Case {
    std::string path;
    bool allowed;
  };
  // The folder itself is refused because the pattern asks for something below it. The -evil
  // sibling shares the folder's whole name as a prefix, so a comparison that ignores the separator
  // would admit it. From db, three steps up reach the root of the temporary home, and so the
  // outside folder.
  const Case cases[] = {
      {home.appdata() + "/db/history.json", true},
      {home.appdata() + "/.hidden/file", true},
      {home.appdata(), false},
      {home.appdata() + "/../com.lumora.omr-evil/x", false},
      {home.appdata() + "/db/../../../outside/x", false},
      {home.path("data/com.lumora.omr-evil/history.json"), false},
      {home.appdata() + "/etc-link/passwd", false},  // a link inside that points outside
      {home.appdata() + "/dangling", false},         // a link to a file not yet there
      {home.path("outside/into-appdata/x"), false},  // the name given must be inside as well
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.allows(c.path), c.allowed);
  }
}

TEST_F(PathScopeTest, DenyWinsAndUnknownVariablesGrantNothing) {
  auto scope = PathScope::from_patterns({"$APPDATA/**", "$NOSUCH/**"}, {"$APPDATA/secret/**"}, home.resolver());
  EXPECT_TRUE(scope.allows(home.appdata() + "/db/a"));
  EXPECT_FALSE(scope.allows(home.appdata() + "/secret/a"));
  EXPECT_FALSE(scope.allows("/NOSUCH/a"));
}

TEST_F(PathScopeTest, OneLevelPatternAdmitsDotfilesButNotDeeper) {
  auto scope = PathScope::from_patterns({"$TEMP/*"}, {}, home.resolver());
  // Nothing has been written at this path, so a file can be allowed before it exists.
  EXPECT_TRUE(scope.allows(home.path("tmp/.export.musicxml")));
  EXPECT_FALSE(scope.allows(home.path("tmp/sub/x")));
}

TEST_F(PathScopeTest, PickedPathsAreAllowedUntilCleared) {
  auto scope = PathScope::from_patterns({"$APPDATA/**"}, {}, home.resolver());
  std::string file = home.path("outside/score.musicxml");
  EXPECT_FALSE(scope.allows(file));
  // The scope was built before this pick, yet must honour it, so allows has to consult the shared
  // list on every call. A picked file admits that one path, and a picked directory the names
  // directly in it.
  picked_paths().add_file(file);
  EXPECT_TRUE(scope.allows(file));
  EXPECT_FALSE(scope.allows(home.path("outside/other.musicxml")));
  picked_paths().add_directory(home.path("Documents"));
  EXPECT_TRUE(scope.allows(home.path("Documents/a.xml")));
  EXPECT_FALSE(scope.allows(home.path("Documents/sub/a.xml")));
  picked_paths().clear();
  EXPECT_FALSE(scope.allows(file));
}

TEST_F(PathScopeTest, CallPathJoinsBaseDirectoryAndRefusesBadArguments) {
  auto resolver = home.resolver();
  // Number 12 is the temporary folder, which this home maps to its own tmp.
  nlohmann::json temp = {{"baseDir", 12}};
  EXPECT_EQ(resolve_call_path("export.musicxml", &temp, resolver).value(), home.path("tmp/export.musicxml"));
  EXPECT_EQ(resolve_call_path("/a/../b", nullptr, resolver).value(), "/b");

  struct Case {
    nlohmann::json path;
    nlohmann::json options;
    std::string error;
  };
  // A relative path needs a base directory to be accepted. The last two cases differ: 99 is no
  // known number, while 6 is known but this home's resolver has no folder for it.
  const Case cases[] = {
      {42, nullptr, "invalid args: `path` must be a string"},
      {"", nullptr, "invalid args: `path` is empty"},
      {"relative.txt", nullptr, "forbidden path: relative.txt"},
      {"x", {{"baseDir", "temp"}}, "invalid args: `options.baseDir` must be a base directory number"},
      {"x", {{"baseDir", 99}}, "unknown base directory: 99"},
      {"x", {{"baseDir", 6}}, "base directory not available: 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump() + " " + c.options.dump());
    // A null in the table stands for a call without options, which is passed as a null pointer.
    auto result = resolve_call_path(c.path, c.options.is_null() ? nullptr : &c.options, resolver);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace lumora::framework

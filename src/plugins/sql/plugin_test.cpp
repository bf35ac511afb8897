// SQLite through the plug-in's commands, on real database files below a temporary config folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "plugins/plugin_test_support.hpp"
#include "plugins/sql/plugin.hpp"

namespace lumora::plugins::sql {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a fresh plug-in and its own temporary folder, with the config folder and an
// "outside" folder side by side. Files that slip out of the config folder can then be looked for
// in the other one.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "sql-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // Only named here, not created, so the tests also cover a config folder that does not exist
    // yet.
    root_ = dir_ / "config" / "com.lumora.omr";
    outside_ = dir_ / "outside";
    fs::create_directories(outside_);
    plugin_ = std::make_unique<SqlPlugin>(SqlOptions{.root = [root = root_] { return std::optional(root); }});
  }
  void TearDown() override {
    // The plug-in goes first, so that it lets go of its databases before their files are removed.
    plugin_.reset();
    fs::remove_all(dir_);
  }

  // Fails the test if no answer is available, then goes on with an empty Answer so that the
  // helpers below need no check of their own.
  testing::Answer call(std::string_view command, json args) {
    auto answer = testing::call(*plugin_, command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command;
    return answer.value_or(testing::Answer{});
  }
  json ok(std::string_view command, json args) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << " " << args.dump() << ": " << answer.error();
    return answer.value;
  }
  // Returns the error text so that a test can compare it; tests that only need a refusal ignore
  // it.
  std::string refused(std::string_view command, json args) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << args.dump() << " answered " << answer.value.dump();
    return answer.error();
  }

  fs::path dir_, root_, outside_;
  std::unique_ptr<SqlPlugin> plugin_;
};

TEST_F(Sql, NothingIsLoadedAtStart) {
  EXPECT_EQ(refused("execute", {{"db", "sqlite:app.db"}, {"query", "SELECT 1"}, {"values", json::array()}}),
            "no database loaded");
  EXPECT_EQ(refused("select", {{"db", "sqlite:app.db"}, {"query", "SELECT 1"}, {"values", json::array()}}),
            "no database loaded");
  // A refused statement must not create the file it names.
  EXPECT_FALSE(fs::exists(root_ / "app.db"));
}

TEST_F(Sql, LoadOpensAFileBelowTheConfigFolderOnly) {
  fs::create_directories(root_);
  // A link inside the config folder that leads out of it: "link/a.db" looks harmless as text and
  // is caught only once links are resolved.
  fs::create_directory_symlink(outside_, root_ / "link");
  const struct {
    const char* name;
    std::string db;
  } refusals[] = {
      {"AbsolutePath", "sqlite:" + (outside_ / "a.db").string()},
      {"ParentFolder", "sqlite:../a.db"},
      {"ParentInTheMiddle", "sqlite:sub/../../a.db"},
      {"ThroughALinkOutside", "sqlite:link/a.db"},
      {"TheFolderItself", "sqlite:."},
      {"Empty", "sqlite:"},
      {"OtherScheme", "postgres://localhost/a"},
      {"NoScheme", "a.db"},
      {"EmbeddedNul", std::string("sqlite:a.db\0/../../x", 20)},
  };
  for (const auto& test : refusals) {
    SCOPED_TRACE(test.name);
    refused("load", {{"db", test.db}});
  }
  // The absolute path and the link both point into this folder, so a file here would mean that one
  // of them had been opened before the refusal.
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(dir_ / "a.db"));

  EXPECT_EQ(ok("load", {{"db", "sqlite:app.db"}}), "sqlite:app.db");
  // The "history" folder does not exist at this point; loading has to create it.
  EXPECT_EQ(ok("load", {{"db", "sqlite:history/records.db"}}), "sqlite:history/records.db");
  EXPECT_TRUE(fs::is_regular_file(root_ / "app.db"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "history" / "records.db"));
}

TEST_F(Sql, ValuesWithQuotesAndSemicolonsStayValues) {
  const json db = "sqlite:app.db";
  ok("load", {{"db", db}});
  ok("execute", {{"db", db}, {"query", "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT)"}});
  // Each text would change the meaning of a statement if it were pasted into the SQL. As bound
  // values they must come back unchanged, character for character.
  const std::string hostile[] = {"Robert'); DROP TABLE notes;--", "\"; DELETE FROM notes; --", "'' OR 1=1"};
  for (const auto& title : hostile) {
    auto done = ok("execute", {{"db", db}, {"query", "INSERT INTO notes (title) VALUES ($1)"}, {"values", {title}}});
    EXPECT_EQ(done["rowsAffected"], 1);
  }
  auto rows = ok("select", {{"db", db}, {"query", "SELECT title FROM notes ORDER BY id"}, {"values", json::array()}});
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["title"], hostile[i]);

  // Pasted between quotes, this value would make the condition true for every row; bound, it is
  // compared as one title and matches none.
  auto matched = ok("select", {{"db", db}, {"query", "SELECT id FROM notes WHERE title = ?"}, {"values", {"x' OR '1'='1"}}});
  EXPECT_TRUE(matched.empty());
  auto deleted = ok("execute", {{"db", db}, {"query", "DELETE FROM notes WHERE title = ?"}, {"values", {"1; DELETE FROM notes"}}});
  EXPECT_EQ(deleted["rowsAffected"], 0);
  // Three inserts and a delete that matched nothing leave 3 rows. This call also leaves out
  // "values", which must work for a query without parameters.
  EXPECT_EQ(ok("select", {{"db", db}, {"query", "SELECT count(*) AS n FROM notes"}})[0]["n"], 3);
}

TEST_F(Sql, BindsByNumberAndRoundTripsTypes) {
  const json db = "sqlite:app.db";
  ok("load", {{"db", db}});
  ok("execute", {{"db", db}, {"query", "CREATE TABLE t (a, b, c, d, e)"}});
  // The names run backwards on purpose: "$5" comes first in the text yet must take the fifth
  // value, the object, for column e. Binding by position would put 42 there.
  auto done = ok("execute", {{"db", db},
                             {"query", "INSERT INTO t (e, d, c, b, a) VALUES ($5, $4, $3, $2, $1)"},
                             {"values", {42, 2.5, "text", nullptr, {{"k", 1}}}}});
  // The table has no key column of its own, so SQLite assigns row id 1 to the first row.
  EXPECT_EQ(done, (json{{"rowsAffected", 1}, {"lastInsertId", 1}}));
  auto rows = ok("select", {{"db", db}, {"query", "SELECT a, b, c, d, e, x'00ff' AS blob FROM t"}});
  // The object bound to e comes back as its JSON text, a string, and not as an object again.
  EXPECT_EQ(rows, (json::array({{{"a", 42}, {"b", 2.5}, {"c", "text"}, {"d", nullptr}, {"e", R"({"k":1})"},
                                 {"blob", {0, 255}}}})));
}

// Each case must fail without leaving a trace, neither a row or dropped table in the open database
// nor a file in the outside folder.
TEST_F(Sql, RefusesWhatWouldReachBeyondOneStatementOrOneFile) {
  const json db = "sqlite:app.db";
  ok("load", {{"db", db}});
  ok("execute", {{"db", db}, {"query", "CREATE TABLE t (a)"}});
  const auto elsewhere = (outside_ / "x.db").string();
  const struct {
    const char* name;
    std::string query;
    json values;
  } cases[] = {
      {"SecondStatement", "INSERT INTO t VALUES (1); DROP TABLE t", json::array()},
      {"TooFewValues", "INSERT INTO t VALUES (?)", json::array()},
      {"TooManyValues", "INSERT INTO t VALUES (?)", {1, 2}},
      {"ValuesNotAList", "INSERT INTO t VALUES (?)", "1"},
      {"Attach", "ATTACH DATABASE '" + elsewhere + "' AS other", json::array()},
      {"AttachByValue", "ATTACH DATABASE ? AS other", {elsewhere}},
      {"VacuumInto", "VACUUM INTO '" + elsewhere + "'", json::array()},
      {"NotSql", "this is not sql", json::array()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    refused("execute", {{"db", db}, {"query", test.query}, {"values", test.values}});
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  // Still 0 rows: the INSERT in front of "; DROP TABLE t" was not run either, and the table itself
  // is still there to be counted.
  EXPECT_EQ(ok("select", {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}})[0]["n"], 0);
  // The counterpart to the refusals: a plain VACUUM attaches a nameless temporary database and has
  // to get past the same authorizer.
  ok("execute", {{"db", db}, {"query", "VACUUM"}});
  // Text after the semicolon is accepted as long as it compiles to no statement.
  ok("execute", {{"db", db}, {"query", "INSERT INTO t VALUES (1); -- a trailing comment"}});
}

TEST_F(Sql, CloseForgetsTheDatabase) {
  ok("load", {{"db", "sqlite:a.db"}});
  ok("load", {{"db", "sqlite:b.db"}});
  EXPECT_EQ(ok("close", {{"db", "sqlite:a.db"}}), true);
  // Another database is still loaded, so the error names the missing one; once the last is closed,
  // the general message at the end of this test takes over.
  EXPECT_EQ(refused("select", {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}}), "database sqlite:a.db is not loaded");
  ok("select", {{"db", "sqlite:b.db"}, {"query", "SELECT 1"}});
  // No "db" closes all that remain. The repeated call finds nothing left and answers false.
  EXPECT_EQ(ok("close", json::object()), true);
  EXPECT_EQ(ok("close", json::object()), false);
  EXPECT_EQ(refused("select", {{"db", "sqlite:b.db"}, {"query", "SELECT 1"}}), "no database loaded");
}

}  // namespace
}  // namespace lumora::plugins::sql

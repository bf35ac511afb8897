// The path service's lexical commands and base directories.
#include <gtest/gtest.h>

#include "framework/core/core.hpp"
#include "framework/dirs.hpp"

namespace lumora {
namespace {

using nlohmann::json;

// These commands work on the text of a path, so none of the files named here need to exist. Join
// takes its parts in order and then normalises: /a, b/ and ../c.txt give /a/b/../c.txt and so
// /a/c.txt, while an absolute part discards what came before it. The extension is what follows the
// last dot, without the dot.
TEST(PathService, AnswersItsCommands) {
  struct Case {
    const char* command;
    json args;
    json expected;  // a string starting "error:" expects a rejection with that text after it
  } cases[] = {
      {"join", {{"paths", {"/a", "b/", "../c.txt"}}}, "/a/c.txt"},
      {"join", {{"paths", {"a", "/abs"}}}, "/abs"},
      {"normalize", {{"path", "/a/./b//c/"}}, "/a/b/c"},
      {"is_absolute", {{"path", "rel/x"}}, false},
      {"basename", {{"path", "/x/score.musicxml"}, {"ext", ".musicxml"}}, "score"},
      {"dirname", {{"path", "/x/y/"}}, "/x"},
      {"extname", {{"path", "/x/a.tar.gz"}}, "gz"},
      {"extname", {{"path", "/x/a"}}, "error:path has no extension: /x/a"},
      {"dirname", {{"path", "/"}}, "error:path has no parent: /"},
      {"join", {{"paths", "a"}}, "error:invalid args `paths`: expected a list of strings"},
      {"resolve_directory", {{"directory", 99}}, "error:unknown base directory: 99"},
      {"resolve_directory", {{"directory", "14"}}, "error:invalid args `directory`: expected a base directory number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto result = framework::core::path_command(c.command, c.args);
    // The type is checked first because is_absolute expects a boolean, and reading that as a
    // string would throw.
    if (c.expected.is_string() && c.expected.get<std::string>().starts_with("error:")) {
      ASSERT_FALSE(result);
      EXPECT_EQ("error:" + result.error(), c.expected.get<std::string>());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result.value(), c.expected);
    }
  }
}

TEST(PathService, ResolvesBaseDirectoriesByNumber) {
  auto data = framework::core::path_command("resolve_directory", {{"directory", 14}});
  // The expected folder is looked up and not written out, so the test holds for any user's home.
  EXPECT_EQ(data.value(), *framework::base_directory(framework::BaseDirectory::AppData));
  // An optional path is joined after the folder that the number names.
  auto temp = framework::core::path_command("resolve_directory", {{"directory", 12}, {"path", "x.musicxml"}});
  EXPECT_EQ(temp.value(), *framework::base_directory(framework::BaseDirectory::Temp) + "/x.musicxml");
}

}  // namespace
}  // namespace lumora

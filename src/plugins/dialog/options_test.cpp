/*
 * Checks how the dialog parsers turn a page's JSON arguments into typed options or refuse them; no
 * box is shown. Both tests build arguments from nested braces, compare the parsed fields, and end
 * with malformed inputs that must yield no value. They share no state, so either can run alone.
 */
#include <gtest/gtest.h>

#include "plugins/dialog/dialog.hpp"

namespace lumora::plugins::dialog {
namespace {

using nlohmann::json;

TEST(DialogOptions, OpenAndSaveTakeTheirOptionsObject) {
  auto open = parse_open({{"options",
                           {{"multiple", true},
                            {"filters", {{{"name", "乐谱文件"}, {"extensions", {"png", ".pdf"}}}}}}}});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->multiple);
  EXPECT_FALSE(open->directory);
  // Asserted rather than expected, since the next line indexes the first filter. The extension
  // ".pdf" must come back as "pdf", while "png" stays as it is.
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"png", "pdf"}));

  auto folder = parse_open({{"options", {{"directory", true}, {"title", "选择导出目录"}}}});
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_EQ(folder->title, "选择导出目录");

  auto save = parse_save({{"options", {{"defaultPath", "Sonata.musicxml"}}}});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->default_path, "Sonata.musicxml");
  // For a save, leaving out `options` altogether is valid.
  EXPECT_TRUE(parse_save(json::object()));

  // Wrong types are refused rather than converted: 1 does not count as true for `multiple`, and a
  // filter without extensions is an error.
  for (const json& bad : {json{{"options", "x"}}, json{{"options", {{"multiple", 1}}}},
                          json{{"options", {{"filters", {{{"name", "n"}}}}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(parse_open(bad));
  }
}

TEST(DialogOptions, MessageButtonsAnswerTheirLabels) {
  struct Case {
    json buttons;
    std::vector<std::string> shown;  // in order, the affirmative last
    std::string dismissed;
  };
  // A null entry stands for a call without `buttons`; its single Ok is then also the answer for a
  // dismissed box.
  const Case cases[] = {
      {nullptr, {"Ok"}, "Ok"},
      {"OkCancel", {"Cancel", "Ok"}, "Cancel"},
      {"YesNo", {"No", "Yes"}, "No"},
      {"YesNoCancel", {"Cancel", "No", "Yes"}, "Cancel"},
      {{{"ok", "删除"}, {"cancel", "取消"}}, {"取消", "删除"}, "取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons.dump());
    json args = {{"message", "m"}};
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    auto parsed = parse_message(args);
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> shown;
    for (const auto& b : parsed->buttons) shown.push_back(b.label);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(parsed->buttons.back().affirmative);
    EXPECT_EQ(parsed->dismissed, c.dismissed);
  }
  EXPECT_EQ(parse_message({{"message", "m"}, {"kind", "warning"}})->kind, MessageKind::Warning);
  // The last case mixes keys of two button sets, `ok` with `yes`, and must fail although each
  // label is a string.
  for (const json& bad : {json{{"title", "no message"}}, json{{"message", "m"}, {"kind", "fatal"}},
                          json{{"message", "m"}, {"buttons", "Maybe"}},
                          json{{"message", "m"}, {"buttons", {{"ok", "a"}, {"yes", "b"}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(parse_message(bad));
  }
}

}  // namespace
}  // namespace lumora::plugins::dialog

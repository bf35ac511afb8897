// The bridge's fast JSON text gives exactly the values and the text that nlohmann's own would.
#include <gtest/gtest.h>

#include "framework/json_text.hpp"

namespace lumora {
namespace {

using framework::dump_json;
using framework::parse_json;
using nlohmann::json;

std::string nlohmann_dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(JsonText, ParsesAsNlohmannDoes) {
  const char* texts[] = {
      R"({"name":"小明","n":1,"neg":-2,"big":18446744073709551615,"f":1.5e3,"t":true,"z":null})",
      R"({"deep":{"a":[1,[2,[3,{"b":"c"}]]]},"empty":{},"list":[]})",
      R"({"dup":1,"dup":2})",
      R"({"esc":"a\"b\\c\n\u0000\u00e9\ud83c\udfb5"})",
      R"({"huge":123456789012345678901234567890})",  // past 64 bits: a double in nlohmann
      R"(  [1, 2 , 3]  )",
      "\"text\"",
      "-0",
      "null",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto ours = parse_json(text);
    ASSERT_TRUE(ours);
    const auto theirs = json::parse(text);
    EXPECT_EQ(*ours, theirs);
    EXPECT_EQ(nlohmann_dump(*ours), nlohmann_dump(theirs));  // the same kinds of numbers, too
  }
}

TEST(JsonText, RefusesWhatNlohmannRefuses) {
  const std::string texts[] = {"", "{", R"({"a":})", "[1,]", "{'a':1}", "01", "NaN", "\"\xff\"", "{} {}", "\"\x01\""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded());
    EXPECT_FALSE(parse_json(text));
  }
}

TEST(JsonText, WritesAsNlohmannDoes) {
  std::string controls;
  for (int c = 0; c < 0x80; ++c) controls += static_cast<char>(c);
  const json values[] = {
      nullptr, true, 0, -7, 18446744073709551615ULL, 0.1, 1e300, "", "乐谱 🎵 plain",
      controls,
      std::string("bad \xff\xfe utf-8 \xe4\xb9"),  // replaced by U+FFFD
      json{{"b", {1, 2.5, "x"}}, {"a", json::object()}, {"\"key\"", json::array()}, {"ключ", nullptr}},
      json::array({json::array({json::array()}), "\n", json::binary({1, 2})}),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(nlohmann_dump(value));
    EXPECT_EQ(dump_json(value), nlohmann_dump(value));
  }
  // One large string, the shape of a big reply: written whole and round-trips.
  std::string line = R"({"type":"reply","blob":")" + std::string(3 << 20, 'x') + "\"}\n";
  const json message{{"event", "Stdout"}, {"payload", line}};
  const auto text = dump_json(message);
  EXPECT_EQ(text, nlohmann_dump(message));
  EXPECT_EQ(*parse_json(text), message);
}

}  // namespace
}  // namespace lumora

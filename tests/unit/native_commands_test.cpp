// The host's own commands as the page reaches them: dispatch by exact name, greet, and the paths of
// the recognition program and its model.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/build_context.hpp"
#include "framework/platform.hpp"
#include "lib/native_commands.hpp"
#include "plugins/plugin_test_support.hpp"

namespace lumora {
namespace {

using nlohmann::json;

// One answer as the page would get it: ok tells a result from a rejection, and value holds the
// parsed JSON of either.
struct Reply {
  bool ok = false;
  json value;
};

// An application with the shipped context and the host's handler, on a runtime without a window.
class NativeCommandsTest : public ::testing::Test {
 protected:
  // The plugin registry is passed in empty, which is what lets the tray test expect a plugin that
  // is not found.
  NativeCommandsTest()
      : app_(config::build_context(framework::EmbeddedAssets{}), framework::PluginRegistry{}, invoke_handler,
             std::make_unique<plugins::testing::FakeRuntime>()) {}

  // Dispatches one page call; every command here answers before dispatch returns.
  std::optional<Reply> call(std::string command, json args = json::object()) {
    // Stays empty if the responder is never called, which the tests catch with ASSERT_TRUE before
    // they look inside. The responder holds a reference to this local, so an answer that came
    // after the return would write to a dead object.
    std::optional<Reply> reply;
    app_.dispatch(framework::Invocation{
        .command = std::move(command),
        .args = std::move(args),
        .body = {},
        .window_label = "main",
        .webview_label = "main",
        .scopes = {},
        .responder = framework::Responder([&](framework::Responder::Reply r) {
          // The reply arrives as JSON text; parsing it lets the tests compare values without
          // regard to quotes or escapes.
          reply = Reply{r.ok, json::parse(r.json)};
        })});
    return reply;
  }

  // Taken from the running test program, so the expected paths hold wherever the tests are built.
  static std::string exe_dir() {
    return std::filesystem::path(framework::platform::executable_path().value()).parent_path().string();
  }

  framework::App app_;
};

TEST_F(NativeCommandsTest, GreetInsertsTheNameUnchanged) {
  // The names cover multibyte text, an empty name, and spaces, quotes and markup, which must come
  // back neither trimmed nor escaped.
  for (const std::string name : {"小明", "", "  <b>\"x\"</b> "}) {
    SCOPED_TRACE(name);
    auto reply = call("greet", {{"name", name}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->value, "你好，" + name + "！澄星乐笺桌面端已就绪。");
  }
}

TEST_F(NativeCommandsTest, GreetWithoutATextNameIsRejected) {
  // A number, a null, a missing key and a key that differs in case must all be rejected, and the
  // message must name both the argument and the command.
  for (const json& args : {json{{"name", 7}}, json{{"name", nullptr}}, json::object(), json{{"Name", "x"}}}) {
    SCOPED_TRACE(args.dump());
    auto reply = call("greet", args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    const auto text = reply->value.get<std::string>();
    EXPECT_NE(text.find("`name`"), std::string::npos) << text;
    EXPECT_NE(text.find("`greet`"), std::string::npos) << text;
  }
}

TEST_F(NativeCommandsTest, PathCommandsComposeBesideTheExecutableWhetherOrNotAnythingIsThere) {
  const std::string dir = exe_dir();
  // The test creates none of these files or folders, so the commands have to answer from the
  // executable's location alone.
  const std::pair<const char*, std::string> cases[] = {
      {"get_model_dir", dir + "/model-weights"},
      {"get_sidecar_path", dir + "/sidecar-dist/omr-sidecar"},
      {"get_sidecar_binary_path", dir + "/sidecar-dist/omr-sidecar-aarch64-apple-darwin"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    for (int round = 0; round < 2; ++round) {  // the same text every time
      auto reply = call(command);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->ok);
      EXPECT_EQ(reply->value, expected);
    }
  }
}

TEST_F(NativeCommandsTest, OnlyExactNamesAreCommandsAndTheRestAreNotFound) {
  // Near misses: a wrong case in the first, last or a middle letter, one letter too many or too
  // few, a name just as long as greet, and no name. A match by prefix, by length or without regard
  // to case would let one through.
  for (const char* name : {"Greet", "greeT", "get_model_dirs", "get_model_di", "get_Model_dir", "get_sidecar_pat",
                           "get_sidecar_binary_patH", "xxxxx", ""}) {
    SCOPED_TRACE(name);
    // Built by hand to call the handlers without the application around them, so that their return
    // values and the state of the responder can be seen.
    framework::Invocation direct{.command = name, .args = json{{"name", "x"}}, .body = {}, .window_label = "main",
                                 .webview_label = "main", .scopes = {},
                                 .responder = framework::Responder([](framework::Responder::Reply) {})};
    EXPECT_FALSE(invoke_handler(direct));
    // Gets the same invocation as the line above, so a handler that declines must leave it
    // unanswered and usable.
    EXPECT_FALSE(invoke_handler_once(direct));
    EXPECT_FALSE(direct.responder.answered()) << "an unknown name is left to the framework";

    auto reply = call(name, {{"name", "x"}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // For the empty name the expected text has two spaces in a row, since nothing stands between
    // the two pieces.
    EXPECT_EQ(reply->value, std::string("Command ") + name + " not found");
  }
}

TEST_F(NativeCommandsTest, AppInfoAnswersFromThePackageAndTheConfiguration) {
  // These literals repeat the shipped version, name and identifier, so a change to one of those
  // needs a change here.
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:app|version", "0.2.1"}, {"plugin:app|name", "澄星乐笺"}, {"plugin:app|identifier", "com.lumora.omr"}};
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    auto reply = call(command);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->value, expected);
  }
}

TEST_F(NativeCommandsTest, AGrantedTrayCommandFindsNoService) {
  auto reply = call("plugin:tray|new");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // The expected error speaks of a missing plugin and not of a missing permission, which shows how
  // far the call got.
  EXPECT_EQ(reply->value, "plugin not found or command not implemented: plugin:tray|new");
}

TEST(NativeCommandsReply, APathThatIsNotUtf8ReachesThePageWithReplacementCharacters) {
  std::string sent;
  framework::Responder responder([&](framework::Responder::Reply r) { sent = r.json; });
  responder.resolve(std::string("/opt/caf\xED\xA0\x80/model-weights"));  // an encoded lone surrogate
  // Each of the three bad bytes becomes its own U+FFFD: 0xED cannot be followed by 0xA0, and the
  // two bytes left over are stray continuation bytes. Left as they were, the parser here would
  // refuse the text.
  EXPECT_EQ(json::parse(sent), "/opt/caf\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/model-weights");
}

}  // namespace
}  // namespace lumora

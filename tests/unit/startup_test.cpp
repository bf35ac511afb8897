// Start-up: plug-in registration, the context thread, failure exits, deep-link schemes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "config/build_context.hpp"
#include "framework/panic.hpp"
#include "lib/run.hpp"
#include "plugins/deep-link/plugin.hpp"
#include "plugins/plugin_test_support.hpp"

namespace lumora {
namespace {

using framework::EmbeddedAssets;

// The tag tells apart two plug-ins that share a name, which name() alone cannot do.
class NamedPlugin final : public framework::Plugin {
 public:
  NamedPlugin(std::string name, int tag) : name_(std::move(name)), tag_(tag) {}
  [[nodiscard]] std::string name() const override { return name_; }
  int tag() const { return tag_; }

 private:
  std::string name_;
  int tag_;
};

std::vector<std::string> names(const framework::PluginRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& p : registry.plugins()) out.push_back(p->name());
  return out;
}

TEST(PluginRegistry, KeepsRegistrationOrderOfTheShippedPlugins) {
  framework::Builder builder;
  register_plugins(builder);
  EXPECT_THAT(names(builder.registry()),
              testing::ElementsAre("deep-link", "shell", "dialog", "fs", "http", "process", "sql", "updater"));
}

TEST(PluginRegistry, ReRegisteredNameReplacesTheEarlierAndMovesToTheEnd) {
  framework::PluginRegistry registry;
  registry.add(std::make_unique<NamedPlugin>("a", 1));
  registry.add(std::make_unique<NamedPlugin>("b", 2));
  registry.add(std::make_unique<NamedPlugin>("a", 3));
  // After a, b, a the first "a" is gone and the new one stands behind "b", so the result is b, a
  // rather than a, b.
  EXPECT_THAT(names(registry), testing::ElementsAre("b", "a"));
  // Tag 3 shows that the later object was kept, not the first one moved to the end.
  EXPECT_EQ(dynamic_cast<NamedPlugin*>(registry.find("a"))->tag(), 3);
}

// The death tests run the whole start path in a child process.
RunHooks hooks_with(std::function<framework::AppContext(EmbeddedAssets)> build) {
  // The asset list stays empty because these tests end before a page is needed. Fields not named
  // here keep their defaults, and a test may change them afterwards.
  return {.embedded_assets = [] { return EmbeddedAssets{}; }, .build_context = std::move(build)};
}

TEST(StartupDeathTest, ContextThatPanicsEndsWithTheFixedLineAnd101) {
  auto hooks = hooks_with([](EmbeddedAssets) -> framework::AppContext { framework::panic("no context today"); });
  // EXPECT_EXIT runs the statement in a child and matches the pattern against what the child
  // writes to stderr, so the panic does not end the test program.
  EXPECT_EXIT(run_with(hooks), testing::ExitedWithCode(101),
              "panicked at .*\nno context today\nthe generated context panicked during its creation");
}

TEST(StartupDeathTest, ContextThatThrowsCountsAsAPanic) {
  auto hooks = hooks_with([](EmbeddedAssets) -> framework::AppContext { throw std::runtime_error("bad alloc-ish"); });
  EXPECT_EXIT(run_with(hooks), testing::ExitedWithCode(101), "bad alloc-ish\nthe generated context panicked");
  // An int carries no what() text, so the pattern expects the fixed line without a message of its
  // own before it.
  auto odd = hooks_with([](EmbeddedAssets) -> framework::AppContext { throw 42; });
  EXPECT_EXIT(run_with(odd), testing::ExitedWithCode(101), "panicked at .*\nthe generated context panicked");
}

TEST(StartupDeathTest, MainThreadExceptionOfAnyTypeEndsWithThePanicLineAnd101) {
  // start_runtime hands back an exit code instead of ending the process. std::exit turns it into
  // the child's status, which ExitedWithCode can then check.
  EXPECT_EXIT(std::exit(framework::start_runtime(0, nullptr, [] { throw std::runtime_error("no window today"); })),
              testing::ExitedWithCode(101), "thread 'main' panicked at .*\nno window today");
  EXPECT_EXIT(std::exit(framework::start_runtime(0, nullptr, [] { throw 42; })), testing::ExitedWithCode(101),
              "thread 'main' panicked at .*\nan exception of an unknown type");
}

TEST(StartupDeathTest, ThreadThatCannotStartPanicsWith101) {
  auto hooks = hooks_with(config::build_context);
  hooks.context_stack_size = 1;  // below the minimum: the thread cannot be made
  // Static storage lets the lambda below use the hooks without capturing them. The assignment is
  // separate so that the changed stack size is included.
  static RunHooks stored;
  stored = hooks;
  // "Invalid argument" is the system's text for EINVAL, the error for a stack size below the
  // minimum.
  EXPECT_EXIT(std::exit(framework::start_runtime(0, nullptr, [] { run_with(stored); })),
              testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: Invalid argument");
}

TEST(StartupDeathTest, BuildFailureEndsWithTheStartFailurePanic) {
  static RunHooks stored = hooks_with(config::build_context);
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::exit(framework::start_runtime(0, nullptr, [] { run_with(stored); }));
      },
      testing::ExitedWithCode(101), "启动应用失败: Runtime\\(CreationFailed");
}

struct DeepLinkCase {
  const char* name;
  // args[0] is the program name, as in argv. A current of nullopt means that the command line
  // carries no deep link.
  std::vector<std::string> args;
  std::optional<std::string> current;
};

TEST(DeepLink, CurrentUrlComesFromExactlyOneArgumentOfAConfiguredScheme) {
  const std::vector<std::string> schemes{"lumora-omr", "lumora-omr-dev"};
  // "lumora-omr" is a prefix of "lumora-omr-dev", so both are tried to show that the whole scheme
  // is compared. The capitals case matches regardless of case, yet the URL comes back exactly as
  // it was typed.
  const DeepLinkCase cases[] = {
      {"release scheme", {"app", "lumora-omr://callback?token=abc"}, "lumora-omr://callback?token=abc"},
      {"development scheme", {"app", "lumora-omr-dev://callback?token=x"}, "lumora-omr-dev://callback?token=x"},
      {"scheme in capitals", {"app", "LUMORA-OMR://callback?token=x"}, "LUMORA-OMR://callback?token=x"},
      {"a second argument", {"app", "lumora-omr://callback?token=abc", "more"}, std::nullopt},
      {"another scheme", {"app", "https://example.com/"}, std::nullopt},
      {"not a URL", {"app", "callback"}, std::nullopt},
      {"no argument", {"app"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugins::deep_link::current_url_from_args(c.args, schemes), c.current);
  }
}

TEST(DeepLink, RegistersSchemesInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> tried;
  plugins::deep_link::DeepLinkPlugin plugin([&](const std::string& scheme) -> framework::Result<void> {
    // The scheme is recorded before the failure is returned, so tried lists attempts, not
    // successes.
    tried.push_back(scheme);
    return framework::make_error("denied for " + scheme);
  });
  // nlohmann turns a braced list of name-value pairs into an object and the two plain strings into
  // an array: {"desktop": {"schemes": ["lumora-omr", "lumora-omr-dev"]}}.
  const nlohmann::json config = {{"desktop", {{"schemes", {"lumora-omr", "lumora-omr-dev"}}}}};
  auto test_app = plugins::testing::make_test_app();
  ASSERT_TRUE(plugin.initialize(*test_app.app, &config).has_value());
  auto result = plugin.register_all();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "denied for lumora-omr");
  // The second scheme must be missing here: the first error ends the loop and is returned
  // unchanged.
  EXPECT_THAT(tried, testing::ElementsAre("lumora-omr"));

  // Both callbacks write to the same vector, so the attempt of the failing plug-in has to go
  // before the second run.
  tried.clear();
  plugins::deep_link::DeepLinkPlugin working([&](const std::string& scheme) -> framework::Result<void> {
    tried.push_back(scheme);
    return {};
  });
  ASSERT_TRUE(working.initialize(*test_app.app, &config).has_value());
  EXPECT_TRUE(working.register_all().has_value());
  EXPECT_THAT(tried, testing::ElementsAre("lumora-omr", "lumora-omr-dev"));
}

}  // namespace
}  // namespace lumora

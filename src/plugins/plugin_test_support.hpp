#pragma once
// Test support for plug-ins: an App on a runtime without a window, and a call whose answer a test
// can wait for. Only the unit tests include this.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/platform.hpp"

namespace lumora::plugins::testing {

// Runs posted tasks at once and records quit requests.
class FakeRuntime final : public framework::platform::Runtime {
 public:
  void register_scheme(const std::string&, framework::platform::SchemeHandler, std::size_t) override {}
  framework::Result<void> create_window(const framework::MainWindowConfig&,
                                        const framework::platform::WebViewOptions&) override {
    return {};
  }
  void evaluate_script(const std::string&, const std::string&) override {}
  int run(std::function<void()>) override { return 0; }
  void quit(int exit_code) override {
    std::lock_guard lock(mutex_);
    quits_.push_back(exit_code);
  }
  void post(std::function<void()> task) override { task(); }
  [[nodiscard]] bool is_main_thread() const override { return true; }

  [[nodiscard]] std::vector<int> quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> quits_;
};

struct TestApp {
  FakeRuntime* runtime = nullptr;
  std::unique_ptr<framework::App> app;
};

inline TestApp make_test_app() {
  framework::AppContext context;
  context.config.identifier = "com.lumora.omr";
  context.package.name = "澄星乐笺";
  context.package.package_name = "lumora-omr-desktop";
  context.package.version = *framework::parse_semver("0.2.1");
  auto runtime = std::make_unique<FakeRuntime>();
  auto* raw = runtime.get();
  return {raw, std::make_unique<framework::App>(std::move(context), framework::PluginRegistry{},
                                                framework::InvokeHandler{}, std::move(runtime))};
}

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the resolved value, or the error text as a JSON string
  [[nodiscard]] std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Invokes `command` of `plugin` and waits for the one answer.
inline std::optional<Answer> call(framework::Plugin& plugin, std::string_view command, nlohmann::json args,
                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  framework::Invocation invocation{
      .command = "plugin:" + plugin.name() + "|" + std::string(command),
      .args = std::move(args),
      .body = {},
      .window_label = "main",
      .webview_label = "main",
      .scopes = {},
      .responder = framework::Responder([promise](framework::Responder::Reply reply) {
        promise->set_value(Answer{reply.ok, nlohmann::json::parse(reply.json)});
      })};
  if (!plugin.invoke(command, invocation)) return std::nullopt;
  if (future.wait_for(limit) != std::future_status::ready) return Answer{false, "no answer in time"};
  return future.get();
}

}  // namespace lumora::plugins::testing

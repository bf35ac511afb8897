#pragma once
// The framework's builder and running application.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/ipc.hpp"
#include "framework/platform.hpp"
#include "framework/result.hpp"

namespace lumora::framework {

class App;
class Bridge;
class EventHub;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plug-in part of the page's command keys: "plugin:<name>|<command>".
  [[nodiscard]] virtual std::string name() const = 0;
  // Called while the application is built, with the plug-in's entry of the configuration, if any.
  virtual Result<void> initialize(App& app, const nlohmann::json* config) {
    (void)app;
    (void)config;
    return {};
  }
  // Scripts installed into every page of the main window before its own scripts.
  [[nodiscard]] virtual std::vector<std::string> page_scripts() const { return {}; }
  // Handles "plugin:<name>|<command>"; false when the plug-in has no such command.
  virtual bool invoke(std::string_view command, Invocation& call) {
    (void)command;
    (void)call;
    return false;
  }
  // Runs once when the event loop has ended, before the process exits.
  virtual void on_exit() {}
};

// Plug-ins in registration order; a name registered again replaces the earlier plug-in and moves to the end.
class PluginRegistry {
 public:
  void add(std::unique_ptr<Plugin> plugin);
  [[nodiscard]] Plugin* find(std::string_view name) const;
  [[nodiscard]] const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// The host's handler for calls that are not plug-in commands: true when it answered the call.
using InvokeHandler = std::function<bool(Invocation&)>;

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  [[nodiscard]] const PluginRegistry& registry() const { return registry_; }

  // Creates the runtime and initialises every plug-in; consumes the builder.
  [[nodiscard]] Result<std::unique_ptr<App>> build(AppContext context) &&;

 private:
  PluginRegistry registry_;
  InvokeHandler invoke_handler_;
};

class App {
 public:
  App(AppContext context, PluginRegistry registry, InvokeHandler handler, std::unique_ptr<platform::Runtime> runtime);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const AppContext& context() const { return context_; }
  [[nodiscard]] platform::Runtime& runtime() { return *runtime_; }

  template <typename T>
  [[nodiscard]] T* plugin(std::string_view name) const {
    return dynamic_cast<T*>(registry_.find(name));
  }

  // Emits a named event to every page listener whose target matches (all windows when none is given).
  void emit(const std::string& event, const nlohmann::json& payload);
  // The sender of a channel that the page passed as an argument ("__CHANNEL__:<id>"), or nullopt.
  [[nodiscard]] std::optional<ChannelSender> open_channel(const nlohmann::json& reference,
                                                          const std::string& webview_label);

  // Where a window's refused top-level navigation goes (a plug-in hands it to the system); set
  // while the application is built.
  void set_navigation_opener(std::function<void(const std::string& uri)> opener) {
    navigation_opener_ = std::move(opener);
  }

  // Dispatches one page call: plug-in commands to their plug-in, the rest to the host's handler.
  // The caller check and the permission table are the bridge's, before this.
  void dispatch(Invocation call);

  [[nodiscard]] Bridge& bridge() { return *bridge_; }
  [[nodiscard]] EventHub& events() { return *events_; }

  // Runs the event loop; the process exits from inside with the loop's exit code.
  [[noreturn]] void run(const std::function<void(const RunEvent&)>& on_event);

 private:
  friend class Builder;
  void create_windows();

  AppContext context_;
  PluginRegistry registry_;
  InvokeHandler invoke_handler_;
  std::unique_ptr<platform::Runtime> runtime_;
  std::vector<std::unique_ptr<Plugin>> core_plugins_;  // the framework's own services
  std::string bridge_token_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<EventHub> events_;
  std::function<void(const std::string& uri)> navigation_opener_;
};

// Runs blocking plug-in work (files, HTTP, pipes) off the main thread.
void run_in_background(std::function<void()> task);

// Where the web view keeps its own data: outside the application-data folder, so that no file grant
// of the page reaches the engine's storage.
[[nodiscard]] std::string webview_data_dir(const ApplicationConfig& config);
[[nodiscard]] std::string webview_cache_dir(const ApplicationConfig& config);

}  // namespace lumora::framework

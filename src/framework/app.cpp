/*
 * Assembles the application and runs it. Builder collects plug-ins and the host's handler; build
 * creates the platform runtime and the App, then initialises the registered plug-ins. The App
 * constructor connects the runtime's callbacks: requests on the "app" scheme go to the bridge or
 * to the embedded assets, and the bridge's calls come back through dispatch to a plug-in or the
 * host's handler. Events and channel messages travel the other way, as scripts posted to the
 * runtime. run opens the windows, reports Ready and Exit, and ends the process.
 */
#include "framework/app.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "framework/bridge.hpp"
#include "framework/core/core.hpp"
#include "framework/csp.hpp"
#include "framework/events.hpp"
#include "framework/json_text.hpp"
#include "framework/dirs.hpp"
#include "framework/local_assets.hpp"
#include "framework/panic.hpp"

namespace lumora::framework {

namespace {

constexpr std::string_view automation_flag = "--automation";
constexpr std::string_view automation_browser_name = "lumora-omr-desktop";
// Used for the window URLs, the origin list of the bridge and global scripts, and the navigation
// origin, so these agree. Its scheme must stay the "app" that the App constructor registers.
constexpr std::string_view app_origin = "app://localhost";

// Takes the driver's flag off the command line before any plug-in reads it.
bool take_automation_flag() {
  auto args = process_arguments();
  // Only an argument equal to the whole flag counts, and only its first occurrence is removed.
  auto it = std::find(args.begin(), args.end(), automation_flag);
  if (it == args.end()) return false;
  args.erase(it);
  set_process_arguments(std::move(args));
  return true;
}

}  // namespace

void PluginRegistry::add(std::unique_ptr<Plugin> plugin) {
  // The name is fetched before the move, which leaves the pointer null. Replacing a plug-in
  // destroys the earlier one, so pointers that find returned for it become invalid.
  auto name = plugin->name();
  std::erase_if(plugins_, [&](const auto& p) { return p->name() == name; });
  plugins_.push_back(std::move(plugin));
}

Plugin* PluginRegistry::find(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  registry_.add(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) && {
  platform::RuntimeOptions options{.automation = take_automation_flag(),
                                   .automation_name = std::string(automation_browser_name),
                                   .secure_schemes = {"app", "asset"}};
  auto runtime = platform::Runtime::create(std::move(options));
  if (!runtime) return make_error("Runtime(CreationFailed(\"" + runtime.error() + "\"))");
  auto app = std::make_unique<App>(std::move(context), std::move(registry_), std::move(invoke_handler_),
                                   std::move(runtime).value());
  // Plug-ins start only after the App is fully constructed, so initialize can already use its
  // bridge, events and runtime. They run in registration order, and the first failure ends the
  // build and destroys the App. The core plug-ins are not part of this loop; the constructor makes
  // them.
  for (const auto& plugin : app->registry_.plugins()) {
    if (auto ready = plugin->initialize(*app, app->context().config.plugin_config(plugin->name())); !ready)
      return make_error("PluginInitialization(\"" + plugin->name() + "\", \"" + ready.error() + "\")");
  }
  return app;
}

App::App(AppContext context, PluginRegistry registry, InvokeHandler handler,
         std::unique_ptr<platform::Runtime> runtime)
    : context_(std::move(context)),
      registry_(std::move(registry)),
      invoke_handler_(std::move(handler)),
      runtime_(std::move(runtime)) {
  set_app_identifier(context_.config.identifier);
  core_plugins_ = core::make_core_plugins(*this);
  bridge_token_ = make_bridge_token();
  // An empty token counts as failure. The check stands before the Bridge is built because the same
  // token later goes into the page script as well.
  if (bridge_token_.empty()) panic("cannot initialise the random number generator for the bridge");
  bridge_ = std::make_unique<Bridge>(bridge_token_, context_.permissions, [this](Invocation call) { dispatch(std::move(call)); });
  // Events pass -1 where open_channel passes a running index from 0. The script is posted to the
  // runtime rather than evaluated in the caller's stack. Both lambdas hold this, which stays valid
  // because an App can be neither copied nor moved.
  events_ = std::make_unique<EventHub>([this](const std::string& webview, std::uint64_t handler, const nlohmann::json& event) {
    auto script = bridge_->delivery_script(webview, handler, -1, dump_json(event));
    runtime_->post([this, webview, script = std::move(script)] { runtime_->evaluate_script(webview, script); });
  });
  // Installed after events_ is set, because a focus change dereferences it.
  runtime_->set_focus_handler([this](const std::string& window, bool focused) {
    events_->emit_to({.kind = EventTarget::Kind::Window, .label = window}, focused ? "window://focus" : "window://blur",
                     nullptr);
  });
  runtime_->register_scheme("app", [this](platform::SchemeRequest request, platform::SchemeResponder respond) {
    // Bridge paths are tested first, so an embedded file with such a path cannot take the place of
    // a bridge call, and the bridge works even without assets.
    if (is_bridge_path(request.path)) {
      bridge_->handle(std::move(request), respond);
      return;
    }
    if (!context_.assets) {
      respond({.status = 500, .content_type = "text/plain", .headers = {}, .body = {}});
      return;
    }
    auto served = serve_asset(*context_.assets, request.path, context_.config.security.content_security_policy);
    platform::SchemeResponse response{.status = served.status, .content_type = served.content_type,
                                      .headers = {}, .body = std::move(served.body)};
    if (served.content_security_policy)
      response.headers.emplace_back("Content-Security-Policy", *served.content_security_policy);
    respond(std::move(response));
  }, bridge_max_body);
  // Local files are read off the main thread; the scope is fixed by the configuration.
  auto local_assets = std::make_shared<const LocalAssets>(
      context_.config.security.local_assets.enabled ? context_.config.security.local_assets.scope
                                                    : std::vector<std::string>{},
      PathResolver{});
  runtime_->register_scheme("asset", [local_assets](platform::SchemeRequest request,
                                                    platform::SchemeResponder respond) {
    run_in_background([local_assets, path = std::move(request.path), respond = std::move(respond)] {
      // The 500 answer is prepared before the attempt. If serve throws, it is sent unchanged, so
      // the request still gets a response; an exception leaving a detached thread would terminate
      // the process.
      LocalAssetResponse served{.status = 500, .content_type = "text/plain", .body = {}};
      try {
        served = local_assets->serve(path);
      } catch (...) {
      }
      respond({.status = served.status, .content_type = std::move(served.content_type), .headers = {},
               .body = std::move(served.body)});
    });
  }, 0);  // requests for local files carry no body worth reading
}

App::~App() = default;

void App::dispatch(Invocation call) {
  constexpr std::string_view prefix = "plugin:";
  std::string_view command = call.command;
  // "plugin:fs|read" splits into the name "fs" and the command "read". A command with this prefix
  // does not reach the host's handler: without a bar, a known plug-in or a true result from
  // invoke, it is rejected here.
  if (command.starts_with(prefix)) {
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      auto name = rest.substr(0, bar);
      Plugin* plugin = nullptr;
      // Core plug-ins are searched before the registry, so a registered plug-in cannot take over a
      // core name.
      for (const auto& core : core_plugins_)
        if (core->name() == name) plugin = core.get();
      if (!plugin) plugin = registry_.find(name);
      if (plugin && plugin->invoke(rest.substr(bar + 1), call)) return;
    }
    call.responder.reject(std::string("plugin not found or command not implemented: ") + call.command);
    return;
  }
  // A handler that returns false must not have answered, because the rejection below then answers
  // the call.
  if (invoke_handler_ && invoke_handler_(call)) return;
  call.responder.reject("Command " + call.command + " not found");
}

void App::emit(const std::string& event, const nlohmann::json& payload) { events_->emit(event, payload); }

std::optional<ChannelSender> App::open_channel(const nlohmann::json& reference, const std::string& webview_label) {
  auto id = parse_channel_reference(reference);
  // A well-formed reference is not enough: the bridge must know that channel for this very web
  // view, so one web view cannot name another's channel.
  if (!id || !bridge_->knows_channel(webview_label, *id)) return std::nullopt;
  // Indexed as sent; the page runs them in index order whichever thread posted first.
  auto next = std::make_shared<std::atomic<std::int64_t>>(0);
  // Copies of this lambda share one counter, so numbering continues across them, and the atomic
  // increment gives concurrent senders distinct indexes. The sender holds this and must not be
  // used after the App is gone.
  return ChannelSender([this, id = *id, webview_label, next](const nlohmann::json& message) {
    auto index = next->fetch_add(1);
    auto script = bridge_->delivery_script(webview_label, id, index, dump_json(message));
    runtime_->post([this, webview_label, script = std::move(script)] { runtime_->evaluate_script(webview_label, script); });
  });
}

// Nobody joins the thread: a task must catch its own exceptions, own what it captures, and expect
// to be cut off when the process exits.
void run_in_background(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void App::create_windows() {
  // The bridge first: the global scripts and the plug-ins' page scripts build on it.
  std::vector<platform::UserScript> scripts{
      {.source = bridge_page_script(bridge_token_), .all_frames = false, .allowed_origins = {std::string(app_origin)}}};
  for (const auto& script : context_.global_scripts)
    scripts.push_back({.source = script, .all_frames = false, .allowed_origins = {std::string(app_origin)}});
  // page_scripts is asked for here, after initialize has run for the registered plug-ins, so a
  // script may depend on their configuration.
  for (const auto& plugin : registry_.plugins())
    for (auto& source : plugin->page_scripts()) scripts.push_back({.source = std::move(source), .all_frames = false, .allowed_origins = {}});
  for (const auto& window : context_.config.windows) {
    platform::WebViewOptions view{.url = std::string(app_origin) + "/" + window.url,
                                  .data_dir = webview_data_dir(context_.config),
                                  .cache_dir = webview_cache_dir(context_.config),
                                  .devtools = window.devtools,
                                  .scripts = scripts,
                                  .navigation_origin = std::string(app_origin),
                                  .on_refused_navigation = [this](const std::string& uri) {
                                    // The opener is looked up when a navigation is refused, not
                                    // when the window is created. Without one the refused address
                                    // is dropped.
                                    if (navigation_opener_) navigation_opener_(uri);
                                  }};
    if (auto created = runtime_->create_window(window, view); !created)
      panic("failed to create window " + window.label + ": " + created.error());
  }
}

void App::run(const std::function<void(const RunEvent&)>& on_event) {
  // Windows are created inside the loop's start callback, so Ready is reported once they exist.
  int code = runtime_->run([&] {
    create_windows();
    on_event(RunEvent{RunEvent::Kind::Ready});
  });
  on_event(RunEvent{RunEvent::Kind::Exit});
  // Later plug-ins may rely on earlier ones, so they shut down in reverse order of registration,
  // after the host has seen Exit. std::exit does not unwind the stack, so clean-up belongs in
  // on_exit rather than in destructors of local objects.
  for (auto it = registry_.plugins().rbegin(); it != registry_.plugins().rend(); ++it) (*it)->on_exit();
  std::exit(code);
}

std::string webview_data_dir(const ApplicationConfig& config) {
  // The identifier keeps applications apart: "demo.app" gives "<state_home>/demo.app/webview", and
  // the cache uses the same tail under cache_home.
  return platform::system_dirs().state_home + "/" + config.identifier + "/webview";
}

std::string webview_cache_dir(const ApplicationConfig& config) {
  return platform::system_dirs().cache_home + "/" + config.identifier + "/webview";
}

}  // namespace lumora::framework

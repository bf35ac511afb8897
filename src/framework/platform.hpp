#pragma once
// The platform seam: windows, web views, the event loop, system folders and desktop integration.
// Implemented in framework/gtk; nothing outside that folder includes a GTK or WebKit header.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/context.hpp"
#include "framework/result.hpp"

namespace lumora::framework::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;
  std::string uri;   // the whole request URI
  std::string path;  // its path part, still percent-encoded
  Headers headers;
  std::vector<std::uint8_t> body;
  bool body_over_limit = false;  // the body passed the scheme's limit: reading stopped, `body` is empty
  std::string webview_label;  // empty when the request comes from no known web view
  bool main_frame = false;    // the request comes from the top frame's document
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::vector<std::uint8_t> body;
};

// Answers one scheme request; callable from any thread, exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

struct UserScript {
  std::string source;
  bool all_frames = false;
  std::vector<std::string> allowed_origins;  // empty: every page
};

struct WebViewOptions {
  std::string url;
  std::string data_dir;
  std::string cache_dir;
  bool devtools = false;
  std::vector<UserScript> scripts;
  // Top-level navigations stay within this origin ("app://localhost"); empty: any. A refused
  // navigation's URI goes to `on_refused_navigation`, on the main thread.
  std::string navigation_origin;
  std::function<void(const std::string& uri)> on_refused_navigation;
};

struct RuntimeOptions {
  bool automation = false;            // driven by WebDriver
  std::string automation_name;        // the browser name the driver asks for
  std::vector<std::string> secure_schemes;  // schemes served by handlers, treated as secure origins
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Fails when no display can be opened.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options);

  // Bodies of the scheme's requests are read up to `max_body` bytes; a longer one reaches the
  // handler at once, marked `body_over_limit`.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler, std::size_t max_body) = 0;
  // Opens a window with one web view. With automation on, the view is made when the driver asks.
  virtual Result<void> create_window(const MainWindowConfig& window, const WebViewOptions& view) = 0;
  virtual void evaluate_script(const std::string& webview_label, const std::string& script) = 0;
  // Runs the event loop until the last window closes; `on_ready` runs once the loop runs.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int exit_code) = 0;
  // Runs `task` on the main thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // The toplevel of a window (a GtkWindow* on GTK), for plug-ins that show dialogs modal to it; null
  // when no such window exists. Main thread only.
  [[nodiscard]] virtual void* native_window(const std::string& label) const {
    (void)label;
    return nullptr;
  }
  // Called on the main thread when a window gains (true) or loses (false) the keyboard focus.
  using FocusHandler = std::function<void(const std::string& window_label, bool focused)>;
  virtual void set_focus_handler(FocusHandler handler) { (void)handler; }
};

struct SystemDirs {
  std::string data_home;    // $XDG_DATA_HOME
  std::string config_home;  // $XDG_CONFIG_HOME
  std::string state_home;   // $XDG_STATE_HOME
  std::string cache_home;   // $XDG_CACHE_HOME
  std::string home;
  std::string temp;
  std::optional<std::string> documents;
  std::optional<std::string> downloads;
  std::optional<std::string> desktop;
  std::optional<std::string> pictures;
  std::optional<std::string> music;
  std::optional<std::string> videos;
  std::optional<std::string> public_share;
  std::optional<std::string> templates;
  std::optional<std::string> runtime;
};

[[nodiscard]] SystemDirs system_dirs();
// The running executable's full path; nullopt when the system cannot tell.
[[nodiscard]] std::optional<std::string> executable_path();

// Desktop integration of URL schemes: a desktop entry "<app_id>-<scheme>.desktop" that runs
// `executable` with the URL, made the default handler of x-scheme-handler/<scheme>.
struct SchemeHandlerApp {
  std::string app_id;
  std::string name;
  std::string executable;
};
[[nodiscard]] Result<void> register_url_scheme(const std::string& scheme, const SchemeHandlerApp& app);
[[nodiscard]] Result<void> unregister_url_scheme(const std::string& scheme, const SchemeHandlerApp& app);
[[nodiscard]] bool is_url_scheme_registered(const std::string& scheme, const SchemeHandlerApp& app);

}  // namespace lumora::framework::platform

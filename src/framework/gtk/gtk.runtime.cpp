// The GTK 3 + WebKitGTK runtime: event loop, windows, web views and scheme handlers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string_view>
#include <thread>

#include "framework/gtk/gobject.hpp"
#include "framework/gtk/gtk.body.hpp"
#include "framework/panic.hpp"
#include "framework/platform.hpp"

namespace lumora::framework::platform {

namespace {

using gtk::GRef;

// Runs a task queued from any thread on the main loop, in the order queued.
gboolean run_task(gpointer data) {
  // The queue keeps ownership of the function; delete_task frees it when GLib drops the source.
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const Panic&) {
    std::_Exit(panic_exit_status);  // the report is written; unwinding through GLib is not possible
  } catch (const std::exception& e) {
    write_panic_report(e.what());
    std::_Exit(panic_exit_status);
  }
  // Each queued task is a source of its own that runs once; keeping the source would run the task
  // again on every turn of the loop.
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void queue_on_main(std::function<void()> task) {
  // Default priority puts tasks level with ordinary events; the usual idle priority would hold
  // them back while events keep coming. Adding a source is allowed from any thread, which is what
  // makes post usable off the main thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

std::string uri_path(const char* uri) {
  gtk::GErrorOut error;
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &error);
  if (!parsed) return "/";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return path;
}

// "scheme://host[:port]" of an absolute URI, as written (WebKit hands over normalised URIs); empty
// when it has no host.
std::string uri_origin(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (!parsed) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(parsed)) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
    if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

// Schemes whose main-frame loads bring a response, at which the main frame can be told from a frame.
bool loads_with_response(const std::string& uri) {
  // The colon is part of each prefix, so a longer scheme that merely begins with "app" does not
  // match.
  for (std::string_view scheme : {"app:", "asset:", "http:", "https:", "file:", "data:", "blob:"})
    if (uri.starts_with(scheme)) return true;
  return false;
}

// What the runtime knows of one toplevel window. The view stays null until the window is mapped
// or, under automation, until the driver asks for it, so users of this record must check it. The
// record goes when the widget is destroyed, which keeps both raw pointers from outliving what they
// point to.
struct Window {
  std::string label;
  MainWindowConfig config;
  WebViewOptions view_options;
  GtkWidget* window = nullptr;      // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;    // owned by the window
};

class GtkRuntime;

// Passed to WebKit by address as the user data of a scheme's callback, so it has to stay at one
// place in memory for as long as the context can deliver requests.
struct SchemeEntry {
  GtkRuntime* runtime;
  SchemeHandler handler;
  std::size_t max_body;
};

// Owns the windows, the scheme handlers and the one web context they share. Schemes are registered
// first, then windows are created and run enters the GTK loop. The context and the views are made
// lazily from there, and WebKit's callbacks come back through the static functions below with
// either this object or a SchemeEntry as their data. The window list has no lock, so apart from
// post, calls belong on the main thread.
class GtkRuntime final : public Runtime {
 public:
  // The constructing thread is taken to be the main one, so it must also be the thread that calls
  // run.
  explicit GtkRuntime(RuntimeOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

  void register_scheme(const std::string& scheme, SchemeHandler handler, std::size_t max_body) override {
    // Register before the context exists: ensure_context hands the schemes to WebKit once, so a
    // later one would not be seen. Registering a name again frees its earlier entry, which WebKit
    // must not be holding by then.
    schemes_[scheme] = std::make_unique<SchemeEntry>(SchemeEntry{this, std::move(handler), max_body});
  }

  Result<void> create_window(const MainWindowConfig& config, const WebViewOptions& view) override {
    // A driver asks the context for the view, so it must be there from the start; otherwise it is
    // made with the view, once the window is on screen.
    if (options_.automation) ensure_context(view);
    auto window = std::make_unique<Window>(Window{config.label, config, view, nullptr, nullptr});
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(widget), config.resizable);
    gtk_window_set_deletable(GTK_WINDOW(widget), config.closable);
    gtk_window_set_decorated(GTK_WINDOW(widget), config.decorations);
    if (config.min_width || config.min_height) {
      GdkGeometry hints{};
      // A minimum given for one side only leaves the other at 0, which sets no useful bound there:
      // a width of 400 alone gives 400 by 0.
      hints.min_width = config.min_width.value_or(0);
      hints.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    window->window = widget;
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkRuntime*>(self)->focus_changed(w, true);
                       return GDK_EVENT_PROPAGATE;
                     }), this);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkRuntime*>(self)->focus_changed(w, false);
                       return GDK_EVENT_PROPAGATE;
                     }), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<GtkRuntime*>(self)->window_destroyed(w);
                     }), this);
    // Under automation the driver asks for the view. Otherwise the window shows first and gets its
    // view once it is on screen: making the view and starting its web process takes longer than the
    // window, and the user should not wait for it to see the window.
    if (!options_.automation)
      g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkRuntime*>(self)->attach_view(w);
                         return GDK_EVENT_PROPAGATE;
                       }), this);
    // A window configured as hidden is not mapped here, so outside automation it has no view until
    // something shows it.
    if (config.visible) gtk_widget_show_all(widget);
    // Map and focus events arrive through the event loop, not inside the show call, so their
    // handlers find the window in the list.
    windows_.push_back(std::move(window));
    return {};
  }

  void evaluate_script(const std::string& label, const std::string& script) override {
    // A label without a window, or a window still without its view, drops the script silently;
    // nothing is kept for later. The script's result and errors are not collected either.
    for (const auto& w : windows_)
      if (w->label == label && w->view)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  }

  int run(std::function<void()> on_ready) override {
    // Queued before the loop starts, so on_ready runs inside it and may already call quit.
    queue_on_main(std::move(on_ready));
    gtk_main();
    return exit_code_;
  }

  void quit(int code) override {
    exit_code_ = code;
    // gtk_main_quit is valid only while a loop runs. The code is stored first, because run returns
    // it once the loop has ended.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> task) override { queue_on_main(std::move(task)); }

  void on_main(std::function<void()> task) {
    // On the main thread the task runs before this returns, and so ahead of tasks already queued.
    // Callers must not count on the two kinds keeping a common order.
    if (is_main_thread()) task();
    else queue_on_main(std::move(task));
  }

  [[nodiscard]] bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  [[nodiscard]] void* native_window(const std::string& label) const override {
    for (const auto& w : windows_)
      if (w->label == label) return w->window;
    return nullptr;
  }
  void set_focus_handler(FocusHandler handler) override { focus_handler_ = std::move(handler); }

  // The pointer leads into the window's record and is good only until that window is destroyed.
  [[nodiscard]] const WebViewOptions* view_options_of(WebKitWebView* view) const {
    for (const auto& w : windows_)
      if (w->view == view) return &w->view_options;
    return nullptr;
  }

  [[nodiscard]] std::string label_of(WebKitWebView* view) const {
    for (const auto& w : windows_)
      if (w->view == view) return w->label;
    return {};
  }

 private:
  void ensure_context(const WebViewOptions& view) {
    // The first view's data and cache folders decide for the whole runtime: later windows share
    // this context, and their own folders are not looked at.
    if (context_) return;
    auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", view.data_dir.c_str(), "base-cache-directory", view.cache_dir.c_str(), nullptr));
    context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    // This has to be set before the context starts its first web process, so it comes right after
    // creation and ahead of any view.
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    for (const auto& scheme : options_.secure_schemes) {
      // Secure keeps pages on HTTPS from treating these schemes as mixed content; CORS-enabled
      // lets pages make cross-origin requests to them.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    // WebKit gets a bare pointer to the entry and no destroy function, since the map keeps
    // ownership.
    for (const auto& [scheme, entry] : schemes_)
      webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_scheme_request, entry.get(), nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  // Returns a view with a floating reference, which the container it is added to takes over;
  // callers add it to a window at once. The context must exist by then.
  WebKitWebView* make_view(const WebViewOptions& options, bool automation) {
    auto manager = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& script : options.scripts) {
      std::vector<std::string> patterns;
      for (const auto& origin : script.allowed_origins) patterns.push_back(origin + "/*");
      std::vector<const char*> allow;
      for (const auto& p : patterns) allow.push_back(p.c_str());
      allow.push_back(nullptr);
      // Without allowed origins a null list is passed, which means that the script goes into pages
      // of every origin.
      WebKitUserScript* user_script = webkit_user_script_new(
          script.source.c_str(),
          script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, patterns.empty() ? nullptr : allow.data(), nullptr);
      webkit_user_content_manager_add_script(manager.get(), user_script);
      // The manager holds its own reference to the script, so ours is released here.
      webkit_user_script_unref(user_script);
    }
    // These three properties can be set only while the object is being constructed, hence
    // g_object_new instead of setters afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", manager.get(),
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, options.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    return view;
  }

  void attach_view(GtkWidget* widget) {
    for (const auto& w : windows_) {
      // A window can be mapped more than once, for instance when it is hidden and shown again; the
      // check keeps its first view and page.
      if (w->window != widget || w->view) continue;
      ensure_context(w->view_options);
      w->view = make_view(w->view_options, false);
      gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
      gtk_widget_show(GTK_WIDGET(w->view));
      webkit_web_view_load_uri(w->view, w->view_options.url.c_str());
    }
  }

  // The top-level document stays within the view's origin; anything else is refused and handed on.
  // Only a response tells the main frame from a frame, so loads that bring one are judged there (frames
  // are left to the page's policy); other schemes (mailto:, tel:, about:, ...) are judged as they are
  // asked for, in frames too.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    // Returning FALSE leaves the decision to WebKit's default handling, which is also the outcome
    // for a view without a navigation origin.
    const auto* options = static_cast<GtkRuntime*>(self)->view_options_of(view);
    if (!options || options->navigation_origin.empty()) return FALSE;
    std::string uri;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* text = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      uri = text ? text : "";
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      uri = text ? text : "";
      if (loads_with_response(uri)) return FALSE;
    } else {
      return FALSE;
    }
    if (uri_origin(uri) == options->navigation_origin) return FALSE;
    // The decision is settled before the handler runs, so an exception cannot let the navigation
    // through. TRUE then tells WebKit that it has been dealt with.
    webkit_policy_decision_ignore(decision);
    try {
      if (options->on_refused_navigation) options->on_refused_navigation(uri);
    } catch (const std::exception&) {
      // The navigation stays refused whether or not the handler could take it.
    }
    return TRUE;
  }

  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* runtime = static_cast<GtkRuntime*>(self);
    // The first window without a view gets this one, so views are handed out in the order the
    // windows were created.
    for (const auto& w : runtime->windows_) {
      if (w->view) continue;
      w->view = runtime->make_view(w->view_options, true);
      gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
      // This shows the window even when its configuration says hidden.
      gtk_widget_show_all(w->window);
      GtkWidget* window = w->window;
      // When the view is closed, its window is destroyed with it, which takes the record off the
      // list and may end the loop. The swapped connection passes the window, not the view, to
      // gtk_widget_destroy.
      g_signal_connect_swapped(w->view, "close", G_CALLBACK(gtk_widget_destroy), window);
      webkit_web_view_load_uri(w->view, w->view_options.url.c_str());
      return w->view;
    }
    return nullptr;  // one view per window; the driver gets no second one
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* runtime = static_cast<GtkRuntime*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, runtime->options_.automation_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal; without a handler the driver would have
    // no page to control.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), runtime);
  }

  // Turns a WebKit request into a SchemeRequest and passes it to the scheme's handler, at once or
  // after its body has been read. The handler answers through respond, during the call or later,
  // from any thread.
  static void on_scheme_request(WebKitURISchemeRequest* raw, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    // The request must outlive this callback, because the answer may come much later. The respond
    // function carries this reference until the reply is sent.
    auto request = GRef<WebKitURISchemeRequest>::ref(raw);
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(raw);
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(raw);
    req.path = uri_path(req.uri.c_str());
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw)) {
      soup_message_headers_foreach(headers, +[](const char* name, const char* value, gpointer out) {
        static_cast<Headers*>(out)->emplace_back(name, value);
      }, &req.headers);
    }
    // The label stays empty when the request has no view or its window is already gone.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw)) req.webview_label = entry->runtime->label_of(view);

    auto respond = [request, runtime = entry->runtime](SchemeResponse response) {
      // On the main thread already (a command answered at once), the reply goes out now.
      runtime->on_main([request, response = std::move(response)]() mutable {
        // The reply's bytes move into the stream instead of being copied (replies can be 10 MB).
        auto* owned = new std::vector<std::uint8_t>(std::move(response.body));
        const auto size = owned->size();
        // The vector lives on the heap until GLib drops the last reference to the bytes, which may
        // be well after this function returns, while WebKit is still reading the stream.
        auto* bytes = g_bytes_new_with_free_func(owned->data(), size, +[](gpointer data) {
          delete static_cast<std::vector<std::uint8_t>*>(data);
        }, owned);
        auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        auto* reply = webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Appending keeps repeated names as separate headers, where replacing would leave only the
        // last.
        for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Once headers are set, fetch sees only these: the type must be among them, or the page
        // cannot tell a byte reply from a JSON one.
        if (!response.content_type.empty() && !soup_message_headers_get_one(headers, "Content-Type"))
          soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request.get(), reply);
        g_object_unref(reply);
      });
    };

    auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(raw));  // transfer full
    if (!body) {
      entry->handler(std::move(req), std::move(respond));
      return;
    }
    // Bodies arrive from the network process; they are read without blocking the loop.
    gtk::read_request_body(body.get(), entry->max_body, [entry, req = std::move(req), respond = std::move(respond)](
                                                       gtk::RequestBody read) mutable {
      // A failed read is answered here with status 400 and never reaches the handler. An oversized
      // body does reach it, with no bytes and body_over_limit set, so the handler must check that
      // flag before it takes the body for an empty one.
      if (!read.error.empty()) {
        std::string text = "cannot read the request body: " + read.error;
        return respond({.status = 400, .content_type = "text/plain", .headers = {},
                        .body = std::vector<std::uint8_t>(text.begin(), text.end())});
      }
      req.body = std::move(read.bytes);
      req.body_over_limit = read.over_limit;
      entry->handler(std::move(req), std::move(respond));
    });
  }

  void focus_changed(GtkWidget* widget, bool focused) {
    if (!focus_handler_) return;
    for (const auto& w : windows_)
      if (w->window == widget) {
        // GTK calls this from C code, which an exception must not unwind through, so a failing
        // handler ends the process as a failing task does.
        try {
          focus_handler_(w->label, focused);
        } catch (const std::exception& e) {
          write_panic_report(e.what());
          std::_Exit(panic_exit_status);
        }
        return;
      }
  }

  void window_destroyed(GtkWidget* widget) {
    std::erase_if(windows_, [&](const auto& w) { return w->window == widget; });
    // Closing the last window ends the loop, and run then returns 0.
    if (windows_.empty()) quit(0);
  }

  RuntimeOptions options_;
  std::thread::id main_thread_;
  // Held by pointer so that each entry keeps its address while WebKit refers to it.
  std::map<std::string, std::unique_ptr<SchemeEntry>> schemes_;
  // Empty until the first view is needed, or under automation until the first window is created.
  GRef<WebKitWebContext> context_;
  std::vector<std::unique_ptr<Window>> windows_;
  FocusHandler focus_handler_;
  int exit_code_ = 0;
};

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error to show.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to initialise GTK: cannot open display");
  return std::unique_ptr<Runtime>(std::make_unique<GtkRuntime>(std::move(options)));
}

}  // namespace lumora::framework::platform

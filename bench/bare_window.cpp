// The baseline of the benchmarks: one GTK window whose web view loads app://localhost/index.html, the
// files read uncompressed from a folder on disk, with no policy, scripts or bridge. `--automation`
// makes the view when the driver asks, the same way the application does, so both start alike;
// `--sandbox` runs its web process in WebKit's sandbox, as the application's is.
// For the transfer baselines its scheme also answers bare fetches, with the body read at once:
//   POST /__echo__  answers the body it got;
//   POST /__keep__  keeps the body and answers nothing; GET /__kept__ answers what was kept.
// Usage: bare_window [--automation] [--sandbox] <dist folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

struct Bare {
  std::string dist;
  GBytes* kept = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  bool has_view = false;
};

const char* mime_type_of(std::string_view path) {
  constexpr std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},     {".json", "application/json"}, {".wasm", "application/wasm"},
      {".woff2", "font/woff2"}};
  for (const auto& [ending, type] : types)
    if (path.ends_with(ending)) return type;
  return "application/octet-stream";
}

// The whole request body, read the plain way: one blocking splice into memory.
GBytes* body_of(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  if (body) {
    g_output_stream_splice(memory, body, G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, nullptr, nullptr);
    g_object_unref(body);
  }
  g_output_stream_close(memory, nullptr, nullptr);
  GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(memory));
  g_object_unref(memory);
  return bytes;
}

void finish_with(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/__echo__" || path == "/__keep__") {
    GBytes* body = body_of(request);
    if (path == "/__echo__") {
      finish_with(request, body, "application/octet-stream");
      g_bytes_unref(body);
      return;
    }
    if (bare->kept) g_bytes_unref(bare->kept);
    bare->kept = body;
    GBytes* nothing = g_bytes_new(nullptr, 0);
    finish_with(request, nothing, "application/octet-stream");
    g_bytes_unref(nothing);
    return;
  }
  if (path == "/__kept__") {
    GBytes* kept = bare->kept ? g_bytes_ref(bare->kept) : g_bytes_new(nullptr, 0);
    finish_with(request, kept, "application/octet-stream");
    g_bytes_unref(kept);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((bare->dist + path).c_str(), &contents, &size, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_type_of(path));
  g_object_unref(stream);
}

WebKitWebView* add_view(Bare* bare, bool automation) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare->context,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(bare->window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), bare->window);
  gtk_widget_show_all(bare->window);
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  bare->has_view = true;
  return view;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  return bare->has_view ? nullptr : add_view(bare, true);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

int main(int argc, char** argv) {
  Bare bare;
  bool automation = false, sandbox = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
    else if (std::string_view(argv[i]) == "--sandbox") sandbox = true;
    else bare.dist = argv[i];
  }
  if (bare.dist.empty()) {
    std::fputs("usage: bare_window [--automation] [--sandbox] <dist folder>\n", stderr);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("bare_window: cannot open display\n", stderr);
    return 1;
  }
  bare.context = webkit_web_context_new();
  if (sandbox) webkit_web_context_set_sandbox_enabled(bare.context, TRUE);
  // Module scripts load with `crossorigin`, which a custom scheme only passes when CORS-enabled.
  auto* security = webkit_web_context_get_security_manager(bare.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(bare.context, "app", serve, &bare, nullptr);

  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(bare.window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 1200, 800);
  g_signal_connect(bare.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(bare.context, TRUE);
    g_signal_connect(bare.context, "automation-started", G_CALLBACK(on_automation_started), &bare);
  } else {
    add_view(&bare, false);
  }
  gtk_widget_show_all(bare.window);
  gtk_main();
  g_object_unref(bare.context);
  return 0;
}

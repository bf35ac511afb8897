/*
 * Makes an application the user's default opener for a URL scheme, and undoes or checks that.
 * Registering writes a desktop entry into the user's data folder, then makes it the default for
 * the type x-scheme-handler/ plus the scheme. All three operations rebuild the entry's name from
 * the app id and the scheme, so the same pair has to be passed to each for them to meet on one
 * file.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include "framework/gtk/gobject.hpp"
#include "framework/platform.hpp"

namespace lumora::framework::platform {

namespace {

std::string desktop_id(const std::string& scheme, const SchemeHandlerApp& app) {
  return app.app_id + "-" + scheme + ".desktop";
}

std::string applications_dir() { return std::string(g_get_user_data_dir()) + "/applications"; }

// Quoting of an Exec argument: double quotes, with the reserved characters escaped and % doubled.
std::string exec_quote(const std::string& arg) {
  // For example, /opt/a$b/50% becomes "/opt/a\$b/50%%". Without the doubling, a percent sign would
  // start a field code such as the %u added after the quoted path.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<void> register_url_scheme(const std::string& scheme, const SchemeHandlerApp& app) {
  const auto dir = applications_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return make_error("cannot create " + dir + ": " + g_strerror(errno));

  GKeyFile* raw = g_key_file_new();
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(raw, g_key_file_free);
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  g_key_file_set_string(raw, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(raw, group, G_KEY_FILE_DESKTOP_KEY_NAME, app.name.c_str());
  g_key_file_set_string(raw, group, G_KEY_FILE_DESKTOP_KEY_EXEC, (exec_quote(app.executable) + " %u").c_str());
  g_key_file_set_boolean(raw, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(raw, group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
  g_key_file_set_string(raw, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, ("x-scheme-handler/" + scheme + ";").c_str());

  const auto path = dir + "/" + desktop_id(scheme, app);
  gtk::GErrorOut error;
  if (!g_key_file_save_to_file(raw, path.c_str(), &error)) return make_error(error.message());

  // The entry is read back from disk because the default is set through a GDesktopAppInfo, which
  // can only be made once the file exists.
  auto info = gtk::GRef<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return make_error("not a valid desktop entry: " + path);
  gtk::GErrorOut set_error;
  const auto type = "x-scheme-handler/" + scheme;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &set_error))
    return make_error(set_error.message());
  return {};
}

Result<void> unregister_url_scheme(const std::string& scheme, const SchemeHandlerApp& app) {
  const auto path = applications_dir() + "/" + desktop_id(scheme, app);
  auto info = gtk::GRef<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(path.c_str()));
  if (info) {
    const auto type = "x-scheme-handler/" + scheme;
    // This comes before the file is deleted, while the entry can still be loaded. Its failure is
    // ignored, and a missing file (ENOENT) counts as success below, so unregistering twice is
    // harmless.
    g_app_info_remove_supports_type(G_APP_INFO(info.get()), type.c_str(), nullptr);
  }
  if (g_remove(path.c_str()) != 0 && errno != ENOENT) return make_error("cannot remove " + path + ": " + g_strerror(errno));
  return {};
}

bool is_url_scheme_registered(const std::string& scheme, const SchemeHandlerApp& app) {
  const auto type = "x-scheme-handler/" + scheme;
  auto info = gtk::GRef<GAppInfo>::adopt(g_app_info_get_default_for_type(type.c_str(), FALSE));
  if (!info) return false;
  const char* id = g_app_info_get_id(info.get());
  // Both the entry's name and its executable must match: an entry of the same name that starts a
  // program at another path does not count as registered.
  if (!id || desktop_id(scheme, app) != id) return false;
  const char* exe = g_app_info_get_executable(info.get());
  return exe && app.executable == exe;
}

}  // namespace lumora::framework::platform

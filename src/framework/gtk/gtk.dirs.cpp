/*
 * Collects the user's standard folders from GLib and finds the running program's own path through
 * /proc. Folders that may not be configured come back as empty optionals rather than empty
 * strings, so callers can tell a missing folder from a real one.
 */
#include <glib.h>
#include <unistd.h>

#include <climits>

#include "framework/platform.hpp"

namespace lumora::framework::platform {

namespace {
// GLib returns null for a folder the user has not set up, and a std::string must not be built from
// null.
std::optional<std::string> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return std::string(dir);
}
}  // namespace

SystemDirs system_dirs() {
  // GLib caches the XDG folders for the life of the process, which is what a running app wants.
  return SystemDirs{
      .data_home = g_get_user_data_dir(),
      .config_home = g_get_user_config_dir(),
      .state_home = g_get_user_state_dir(),
      .cache_home = g_get_user_cache_dir(),
      .home = g_get_home_dir(),
      .temp = g_get_tmp_dir(),
      .documents = special(G_USER_DIRECTORY_DOCUMENTS),
      .downloads = special(G_USER_DIRECTORY_DOWNLOAD),
      .desktop = special(G_USER_DIRECTORY_DESKTOP),
      .pictures = special(G_USER_DIRECTORY_PICTURES),
      .music = special(G_USER_DIRECTORY_MUSIC),
      .videos = special(G_USER_DIRECTORY_VIDEOS),
      .public_share = special(G_USER_DIRECTORY_PUBLIC_SHARE),
      .templates = special(G_USER_DIRECTORY_TEMPLATES),
      .runtime = g_get_user_runtime_dir() ? std::optional<std::string>(g_get_user_runtime_dir()) : std::nullopt,
  };
}

std::optional<std::string> executable_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace lumora::framework::platform

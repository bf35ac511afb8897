/*
 * Turns a directory kind, its number or its "$NAME" variable into a path string. The three ways in
 * all end in base_directory, which picks from the system directories or derives a path from them.
 * Those are read once and cached, while the application identifier is read afresh on each lookup,
 * so setting it changes the application's own folders from then on. No lock guards the identifier,
 * so it has to be set before other threads use these functions.
 */
#include "framework/dirs.hpp"

#include <filesystem>

#include "framework/platform.hpp"

namespace lumora::framework {

namespace {
std::string& identifier_storage() {
  static std::string identifier = "com.lumora.omr";
  return identifier;
}

// Queried on first use and kept for the life of the process, so later changes to the system's
// directories are not noticed.
const platform::SystemDirs& dirs() {
  static const platform::SystemDirs cached = platform::system_dirs();
  return cached;
}

// With the root "/home/u/.config" and the default identifier this gives
// "/home/u/.config/com.lumora.omr".
std::string app_folder(const std::string& root) { return root + "/" + app_identifier(); }

struct Variable {
  std::string_view name;
  BaseDirectory dir;
};
// Names include the "$" and are matched whole, so the order of entries does not matter. A new
// directory kind can be used in patterns only once it has an entry here.
constexpr Variable variables[] = {
    {"$AUDIO", BaseDirectory::Audio},       {"$CACHE", BaseDirectory::Cache},
    {"$CONFIG", BaseDirectory::Config},     {"$DATA", BaseDirectory::Data},
    {"$LOCALDATA", BaseDirectory::LocalData}, {"$DOCUMENT", BaseDirectory::Document},
    {"$DOWNLOAD", BaseDirectory::Download}, {"$PICTURE", BaseDirectory::Picture},
    {"$PUBLIC", BaseDirectory::Public},     {"$VIDEO", BaseDirectory::Video},
    {"$RESOURCE", BaseDirectory::Resource}, {"$TEMP", BaseDirectory::Temp},
    {"$APPCONFIG", BaseDirectory::AppConfig}, {"$APPDATA", BaseDirectory::AppData},
    {"$APPLOCALDATA", BaseDirectory::AppLocalData}, {"$APPCACHE", BaseDirectory::AppCache},
    {"$APPLOG", BaseDirectory::AppLog},     {"$DESKTOP", BaseDirectory::Desktop},
    {"$EXE", BaseDirectory::Executable},    {"$FONT", BaseDirectory::Font},
    {"$HOME", BaseDirectory::Home},         {"$RUNTIME", BaseDirectory::Runtime},
    {"$TEMPLATE", BaseDirectory::Template},
};
}  // namespace

void set_app_identifier(std::string identifier) { identifier_storage() = std::move(identifier); }
// The reference is to the stored string itself, so a later set_app_identifier changes what it
// shows.
const std::string& app_identifier() { return identifier_storage(); }

// Builds the path only; nothing here creates the directory or checks that it exists.
std::optional<std::string> base_directory(BaseDirectory dir) {
  const auto& d = dirs();
  switch (dir) {
    case BaseDirectory::Audio: return d.music;
    case BaseDirectory::Cache: return d.cache_home;
    case BaseDirectory::Config: return d.config_home;
    case BaseDirectory::Data: return d.data_home;
    // Data and LocalData share one directory here, and so do AppData and AppLocalData below.
    case BaseDirectory::LocalData: return d.data_home;
    case BaseDirectory::Document: return d.documents;
    case BaseDirectory::Download: return d.downloads;
    case BaseDirectory::Picture: return d.pictures;
    case BaseDirectory::Public: return d.public_share;
    case BaseDirectory::Video: return d.videos;
    // The folder that holds the running program, or nullopt when its path cannot be found.
    case BaseDirectory::Resource: {
      auto exe = platform::executable_path();
      if (!exe) return std::nullopt;
      return std::filesystem::path(*exe).parent_path().string();
    }
    case BaseDirectory::Temp: return d.temp;
    case BaseDirectory::AppConfig: return app_folder(d.config_home);
    case BaseDirectory::AppData: return app_folder(d.data_home);
    case BaseDirectory::AppLocalData: return app_folder(d.data_home);
    case BaseDirectory::AppCache: return app_folder(d.cache_home);
    case BaseDirectory::AppLog: return app_folder(d.data_home) + "/logs";
    case BaseDirectory::Desktop: return d.desktop;
    // The user's own folder for programs, not the place this program runs from; Resource gives
    // that.
    case BaseDirectory::Executable: return d.home + "/.local/bin";
    case BaseDirectory::Font: return d.data_home + "/fonts";
    case BaseDirectory::Home: return d.home;
    case BaseDirectory::Runtime: return d.runtime;
    case BaseDirectory::Template: return d.templates;
  }
  return std::nullopt;
}

std::optional<BaseDirectory> base_directory_from_number(long long number) {
  // Relies on the enumerators running without gaps from Audio, 1, to Template, 23: 0 and 24 are
  // refused. A kind added after Template needs this bound moved.
  if (number < static_cast<int>(BaseDirectory::Audio) || number > static_cast<int>(BaseDirectory::Template))
    return std::nullopt;
  return static_cast<BaseDirectory>(number);
}

std::optional<std::string> path_variable(std::string_view name) {
  for (const auto& v : variables)
    if (v.name == name) return base_directory(v.dir);
  return std::nullopt;
}

std::optional<std::string> expand_path_variable(std::string_view pattern) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  // The name runs to the first "/", so "$TEMPx" is looked up whole and is unknown.
  auto end = pattern.find('/');
  auto value = path_variable(pattern.substr(0, end));
  // Also the result for a known variable whose directory the system lacks.
  if (!value) return std::nullopt;
  return *value + std::string(end == std::string_view::npos ? std::string_view{} : pattern.substr(end));
}

}  // namespace lumora::framework

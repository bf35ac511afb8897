#pragma once
// The application's folders: base directories by number (as the page names them) and the path
// variables of permission scopes ("$APPDATA", "$TEMP", ...).
#include <optional>
#include <string>
#include <string_view>

namespace lumora::framework {

enum class BaseDirectory : int {
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

// The identifier that names the application's own folders ("com.lumora.omr").
void set_app_identifier(std::string identifier);
[[nodiscard]] const std::string& app_identifier();

// The directory, or nullopt when the system has none of that kind.
[[nodiscard]] std::optional<std::string> base_directory(BaseDirectory dir);
[[nodiscard]] std::optional<BaseDirectory> base_directory_from_number(long long number);

// "$APPDATA" -> the application-data directory; nullopt for an unknown variable.
[[nodiscard]] std::optional<std::string> path_variable(std::string_view name);
// Replaces a leading path variable of `pattern`; nullopt when it names an unknown variable.
[[nodiscard]] std::optional<std::string> expand_path_variable(std::string_view pattern);

}  // namespace lumora::framework

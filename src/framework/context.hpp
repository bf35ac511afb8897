#pragma once
// The application context: everything the framework needs to open the window and serve the page.
// Built once at start-up, read-only afterwards.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/assets.hpp"

namespace lumora::framework {

struct MainWindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool devtools = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct LocalAssetsConfig {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecurityConfig {
  std::string content_security_policy;
  std::optional<std::string> development_policy;
  bool policy_modification = true;
  bool freeze_prototype = false;
  LocalAssetsConfig local_assets;
  std::string ipc_pattern;
};

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};

struct BuildConfig {
  std::string frontend_dir;
  UrlParts development_server;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::string web_view_install;
};

// Plug-in settings by name, in their configured order.
using PluginConfigMap = std::vector<std::pair<std::string, nlohmann::json>>;

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowConfig> windows;
  SecurityConfig security;
  bool expose_global_api = false;
  BuildConfig build;
  BundleConfig bundle;
  PluginConfigMap plugins;

  [[nodiscard]] const nlohmann::json* plugin_config(std::string_view name) const;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;

  [[nodiscard]] std::string to_string() const;
  friend bool operator<(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt on anything else.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Parses an absolute URL into its parts; nullopt when it is not one.
[[nodiscard]] std::optional<UrlParts> parse_url(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ApplicationConfig config;
  PackageInfo package;
  PermissionTable permissions;
  std::unique_ptr<AssetMap> assets;
  std::vector<std::string> global_scripts;
};

}  // namespace lumora::framework

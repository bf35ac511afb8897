#pragma once
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace lumora::config {

// The compiled-in configuration text (generated from application.json.in).
extern const std::string_view application_json;
// The main window's permission table (generated from permissions.json.in).
extern const std::string_view permissions_json;
// The scripts that give pages the global object when exposeGlobalApi is on (global-scripts/).
extern const std::vector<std::string_view> global_scripts;

// Assembles the application context from the compiled-in configuration and the embedded assets.
// A built-in value that does not parse is a panic: it cannot happen with the shipped configuration.
[[nodiscard]] framework::AppContext build_context(framework::EmbeddedAssets assets);

// The configuration record alone (steps 1 to 5 of building the context).
[[nodiscard]] framework::ApplicationConfig build_application_config();

// The resolved permission table of the main window.
[[nodiscard]] framework::PermissionTable build_permission_table();

}  // namespace lumora::config

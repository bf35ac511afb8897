#pragma once
// The framework's own services, reached as "plugin:<service>|<command>" like any plug-in: app, path,
// event, and the services this platform does not run (window, webview, menu, image, resources).
// There is no tray service.
#include <memory>
#include <vector>

#include "framework/app.hpp"

namespace lumora::framework::core {

inline constexpr std::string_view framework_version = "0.1.0";

[[nodiscard]] std::vector<std::unique_ptr<Plugin>> make_core_plugins(App& app);

// The path commands alone, for tests: answers `command` with its args, or an error.
[[nodiscard]] Result<nlohmann::json> path_command(std::string_view command, const nlohmann::json& args);

}  // namespace lumora::framework::core

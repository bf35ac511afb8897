#pragma once
#include "framework/context.hpp"

namespace lumora::config {

// The compiled-in configuration text (generated from application.json.in).
extern const std::string_view application_json;

// Assembles the application context from the compiled-in configuration and the embedded assets.
// A built-in value that does not parse is a panic: it cannot happen with the shipped configuration.
[[nodiscard]] framework::AppContext build_context(framework::EmbeddedAssets assets);

// The configuration record alone (steps 1 to 5 of building the context).
[[nodiscard]] framework::ApplicationConfig build_application_config();

}  // namespace lumora::config

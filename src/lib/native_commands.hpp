#pragma once
// The host's own commands: greet, and where the recognition program and its model lie.
#include <optional>
#include <string>

#include "framework/ipc.hpp"

namespace lumora {

// Answers greet, get_model_dir, get_sidecar_path and get_sidecar_binary_path; false for anything else.
bool invoke_handler(framework::Invocation& call);
bool invoke_handler_once(framework::Invocation& call);

// The folder holding the running executable; nullopt when its path cannot be had.
[[nodiscard]] std::optional<std::string> resource_dir();

}  // namespace lumora

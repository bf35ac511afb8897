#pragma once
// The sign-in token in the system's secret store (Secret Service on Linux), so that it never rests
// in the web view's storage in the clear. Reached by the page as three host commands.
#include <optional>
#include <string>

#include "framework/ipc.hpp"
#include "framework/result.hpp"

namespace lumora {

// Blocking; nullopt when no token is stored. An error when no secret store is reachable.
[[nodiscard]] framework::Result<std::optional<std::string>> read_token();
[[nodiscard]] framework::Result<void> store_token(const std::string& token);
[[nodiscard]] framework::Result<void> remove_token();

// Answers "secret_token_get" (token text or null), "secret_token_set" {token} and
// "secret_token_delete"; false for anything else. The bridge admits only the top frame of the
// application's own pages, so these never reach a foreign page.
bool secret_store_handler(framework::Invocation& call);

}  // namespace lumora

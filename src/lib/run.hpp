#pragma once
// The application host: assembles the application and hands the main thread to its event loop.
#include <cstddef>
#include <functional>

#include "framework/app.hpp"

namespace lumora {

struct RunHooks {
  std::function<framework::EmbeddedAssets()> embedded_assets;
  std::function<framework::AppContext(framework::EmbeddedAssets)> build_context;
  std::size_t context_stack_size = std::size_t{8} << 20;
};

// The hooks of the shipped application.
[[nodiscard]] RunHooks default_run_hooks();

// The plug-ins of the application, in registration order.
void register_plugins(framework::Builder& builder);

// Builds the context on a thread of its own with the given stack; exits with 101 when that thread panics.
[[nodiscard]] framework::AppContext create_context(const RunHooks& hooks);

void run();
void run_with(const RunHooks& hooks);

}  // namespace lumora

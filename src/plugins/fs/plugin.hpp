#pragma once
// The file-system plug-in: text and bytes read and written within the permission table's path
// scopes and the paths picked in a dialog.
#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/path_scope.hpp"

namespace lumora::plugins::fs {

struct FsEnvironment {
  framework::PathResolver paths;
  // Where blocking work runs; the application's background threads unless a test says otherwise.
  std::function<void(std::function<void()>)> run = framework::run_in_background;
};

[[nodiscard]] std::unique_ptr<framework::Plugin> make_plugin(FsEnvironment environment);

}  // namespace lumora::plugins::fs

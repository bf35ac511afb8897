/*
 * Ends or restarts the host when a page asks for it. initialize stores the app and the
 * executable's path, which the two command handlers use later. Each handler answers the call first
 * and then posts the quit to the runtime, while a rejected request returns before that point and
 * leaves the host running.
 */
#include "plugins/process/plugin.hpp"

#include <spawn.h>

#include <cstring>
#include <limits>

#include "framework/panic.hpp"
#include "framework/platform.hpp"
#include "plugins/plugins.hpp"

extern char** environ;

namespace lumora::plugins::process {

using framework::Invocation;
using framework::make_error;
using framework::Result;

framework::Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it takes the path as given,
  // without a search on PATH.
  if (int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0)
    return make_error("failed to start " + program + ": " + std::strerror(error));
  return pid;
}

ProcessPlugin::ProcessPlugin(ProcessOptions options) : options_(std::move(options)) {}

Result<void> ProcessPlugin::initialize(framework::App& app, const nlohmann::json*) {
  app_ = &app;
  // Taken now: after an update is installed, the running executable's link names a deleted file,
  // while this path starts the new one.
  executable_ = options_.executable ? *options_.executable : framework::platform::executable_path().value_or("");
  return {};
}

bool ProcessPlugin::invoke(std::string_view command, Invocation& call) {
  if (command == "exit") exit(call);
  else if (command == "restart") restart(call);
  else return false;
  return true;
}

void ProcessPlugin::exit(Invocation& call) {
  const auto& code = call.args.is_object() && call.args.contains("code") ? call.args["code"] : nlohmann::json();
  // A missing code arrives here as null and fails the first test. The range test comes before the
  // narrowing to int: 1 << 40 would otherwise lose its high bits and quit with 0.
  if (!code.is_number_integer() || code.get<long long>() < std::numeric_limits<int>::min() ||
      code.get<long long>() > std::numeric_limits<int>::max()) {
    call.responder.reject("invalid args `code` for command `exit`: expected a 32-bit integer");
    return;
  }
  call.responder.resolve(nullptr);
  if (!app_) return;
  auto* app = app_;
  // The task copies the pointer and the number, since `call` and `code` may be gone when it runs.
  app->runtime().post([app, exit_code = code.get<int>()] { app->runtime().quit(exit_code); });
}

void ProcessPlugin::restart(Invocation& call) {
  if (executable_.empty()) {
    call.responder.reject("failed to restart: cannot tell where the executable is");
    return;
  }
  auto args = framework::process_arguments();
  if (args.empty()) args.push_back(executable_);
  // The new process is started before this one quits, so a failed start can still be reported and
  // the host goes on.
  if (auto started = start_detached(executable_, args); !started) {
    call.responder.reject(started.error());
    return;
  }
  call.responder.resolve(nullptr);
  if (!app_) return;
  auto* app = app_;
  app->runtime().post([app] { app->runtime().quit(0); });
}

}  // namespace lumora::plugins::process

namespace lumora::plugins {
std::unique_ptr<framework::Plugin> make_process_plugin() { return std::make_unique<process::ProcessPlugin>(); }
}  // namespace lumora::plugins

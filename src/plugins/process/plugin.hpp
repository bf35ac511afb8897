#pragma once
// Process control for the page: "exit" with a code and "restart", both through the runtime's quit so
// that every plug-in's exit handling runs.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "framework/app.hpp"

namespace lumora::plugins::process {

// Starts `program` with `args` (program name first) and the current environment, without waiting.
[[nodiscard]] framework::Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args);

struct ProcessOptions {
  std::optional<std::string> executable;  // default: the running executable, taken at start
};

class ProcessPlugin final : public framework::Plugin {
 public:
  explicit ProcessPlugin(ProcessOptions options = {});

  [[nodiscard]] std::string name() const override { return "process"; }
  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override;
  bool invoke(std::string_view command, framework::Invocation& call) override;

 private:
  void exit(framework::Invocation& call);
  void restart(framework::Invocation& call);

  ProcessOptions options_;
  framework::App* app_ = nullptr;
  std::string executable_;
};

}  // namespace lumora::plugins::process

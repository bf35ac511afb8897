#pragma once
// The child-process plug-in: spawn, stdin_write, kill, execute and open.
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "plugins/shell/process.hpp"
#include "plugins/shell/scope.hpp"

namespace lumora::plugins::shell {

// Where channel messages of a spawned program go; the application's channel in production.
using ChannelOpener = std::function<std::optional<framework::ChannelSender>(const nlohmann::json& reference,
                                                                            const std::string& webview_label)>;

struct ShellSettings {
  std::string opener = "xdg-open";  // shows what "open" was given with the system's default handler
  std::optional<ProgramLookup> lookup;  // taken from the application when absent
  ChannelOpener open_channel;           // taken from the application when absent
};

class ShellPlugin final : public framework::Plugin {
 public:
  explicit ShellPlugin(ShellSettings settings = {});
  ~ShellPlugin() override;

  [[nodiscard]] std::string name() const override { return "shell"; }
  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override;
  [[nodiscard]] std::vector<std::string> page_scripts() const override;
  bool invoke(std::string_view command, framework::Invocation& call) override;
  void on_exit() override;

  [[nodiscard]] ProcessManager& processes() { return *processes_; }

  // Hands a navigation that the window refused to the system's handler, if the open rule accepts it.
  void show_refused_navigation(const std::string& uri);

 private:
  void spawn(framework::Invocation& call);
  void execute(framework::Invocation& call);
  void stdin_write(framework::Invocation& call);
  void kill(framework::Invocation& call);
  void open(framework::Invocation& call);
  // Runs the system's handler on `target`; blocks until the handler has started.
  framework::Result<void> show(const std::string& target);

  ShellSettings settings_;
  std::unique_ptr<ProcessManager> processes_;
};

}  // namespace lumora::plugins::shell

#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

// Opens links that ask for a new window with the system instead of navigating the main window.
constexpr const char* link_click_script = R"js((function () {
  function openExternal(event) {
    var target = event.target;
    while (target && !(target instanceof HTMLAnchorElement)) target = target.parentElement;
    if (!target) return;
    var href = target.href;
    if (!href || target.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    var ipc = window.__LUMORA_IPC__;
    if (!ipc) return;
    event.preventDefault();
    ipc.invoke('plugin:shell|open', { path: href });
  }
  function listen() { document.body.addEventListener('click', openExternal); }
  if (document.readyState === 'complete' || document.readyState === 'interactive') listen();
  else window.addEventListener('DOMContentLoaded', listen, true);
})();)js";

class ShellPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "shell"; }
  [[nodiscard]] std::vector<std::string> page_scripts() const override { return {link_click_script}; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace lumora::plugins

#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

// alert shows a native message box without waiting; confirm asks the dialog plug-in and returns a promise.
constexpr const char* alert_confirm_script = R"js((function () {
  function ipc() { return window.__LUMORA_IPC__; }
  window.alert = function (message) {
    var bridge = ipc();
    if (bridge) bridge.invoke('plugin:dialog|message', { message: String(message) });
  };
  window.confirm = function (message) {
    var bridge = ipc();
    if (!bridge) return Promise.reject('bridge unavailable');
    return bridge.invoke('plugin:dialog|confirm', { message: String(message) });
  };
})();)js";

class DialogPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "dialog"; }
  [[nodiscard]] std::vector<std::string> page_scripts() const override { return {alert_confirm_script}; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace lumora::plugins

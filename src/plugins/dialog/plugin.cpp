/*
 * Serves the page's open, save and message commands with native boxes. The arguments are parsed
 * during the call, so bad ones are rejected before anything is queued; the box itself is posted to
 * the runtime, and its callback answers the page through a copied responder. Chosen paths are
 * recorded in the shared picked-path set before the answer goes out, so a page that acts on the
 * answer at once finds them already there.
 */
#include "framework/app.hpp"
#include "framework/path_scope.hpp"
#include "plugins/dialog/dialog.hpp"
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

  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override {
    (void)config;
    // The pointer is borrowed, so the runtime has to outlive every box posted through it. Until
    // this runs, show rejects each request.
    runtime_ = &app.runtime();
    return {};
  }

  // True means the command was recognised, even when its arguments were rejected; false means the
  // name is unknown and nothing was answered.
  bool invoke(std::string_view command, framework::Invocation& call) override {
    if (command == "open") {
      auto options = dialog::parse_open(call.args);
      if (!options) return reject(call, options.error());
      show(call, [options = std::move(options).value()](void* parent, framework::Responder responder) {
        // Both flags are copied into the callback, so it does not refer to `options`, which
        // belongs to the enclosing closure.
        dialog::show_open(parent, options, [responder, multiple = options.multiple,
                                            directory = options.directory](auto picked) {
          // A dismissed box is a normal outcome and answers null, not a rejection.
          if (!picked) return responder.resolve(nullptr);
          for (const auto& path : *picked) {
            if (directory) framework::picked_paths().add_directory(path);
            else framework::picked_paths().add_file(path);
          }
          // The shape follows the request, not the number picked: one file gives ["/a.pdf"] with
          // `multiple` and "/a.pdf" without it.
          if (multiple) return responder.resolve(*picked);
          responder.resolve(picked->front());
        });
      });
      return true;
    }
    if (command == "save") {
      auto options = dialog::parse_save(call.args);
      if (!options) return reject(call, options.error());
      show(call, [options = std::move(options).value()](void* parent, framework::Responder responder) {
        dialog::show_save(parent, options, [responder](std::optional<std::string> picked) {
          if (!picked) return responder.resolve(nullptr);
          framework::picked_paths().add_file(*picked);
          responder.resolve(*picked);
        });
      });
      return true;
    }
    if (command == "message") {
      auto options = dialog::parse_message(call.args);
      if (!options) return reject(call, options.error());
      show(call, [options = std::move(options).value()](void* parent, framework::Responder responder) {
        dialog::show_message(parent, options, [responder](std::string answer) { responder.resolve(answer); });
      });
      return true;
    }
    return false;
  }

 private:
  // Returns true so that invoke can end with it: a refused call still counts as handled.
  static bool reject(framework::Invocation& call, const std::string& error) {
    call.responder.reject(error);
    return true;
  }

  // Boxes belong to the main loop; each is modal to the window that asked.
  template <typename Show>
  void show(framework::Invocation& call, Show show_box) {
    if (!runtime_) {
      call.responder.reject("dialogs are not available");
      return;
    }
    auto* runtime = runtime_;
    // The closure holds its own label, responder and options, because `call` is only a reference
    // here. An empty label falls back to the window "main".
    runtime->post([runtime, label = call.window_label.empty() ? std::string("main") : call.window_label,
                   responder = call.responder, show_box = std::move(show_box)] {
      // Turns an exception thrown while the box is being set up into a rejection, so it neither
      // escapes into the loop nor leaves the promise pending.
      try {
        show_box(runtime->native_window(label), responder);
      } catch (const std::exception& e) {
        responder.reject(e.what());
      }
    });
  }

  framework::platform::Runtime* runtime_ = nullptr;
};

}  // namespace

std::unique_ptr<framework::Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace lumora::plugins

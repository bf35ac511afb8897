/*
 * Finds the URL the process was started with and manages the registration of URL schemes with the
 * system. initialize reads the configured schemes and derives the start URL from the process
 * arguments; invoke later serves that URL to the page, along with commands that query or change a
 * registration. register_all goes through the registrar given at construction and works on the
 * schemes initialize stored, so it has to come after it.
 */
#include "plugins/deep-link/plugin.hpp"

#include <algorithm>
#include <cctype>

#include "framework/context.hpp"
#include "framework/panic.hpp"
#include "framework/platform.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins::deep_link {

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for a negative char, which bytes
  // above 127 can be.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

framework::platform::SchemeHandlerApp handler_app() {
  // Registering, unregistering and querying all use this same description; a bare program name
  // stands in when the executable's path cannot be had.
  return {.app_id = "com.lumora.omr", .name = "澄星乐笺",
          .executable = framework::platform::executable_path().value_or("lumora-omr-desktop")};
}

}  // namespace

std::optional<std::string> current_url_from_args(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  auto url = framework::parse_url(args[1]);
  if (!url) return std::nullopt;
  const auto scheme = lower(url->scheme);
  if (std::ranges::find(schemes, scheme) == schemes.end()) return std::nullopt;
  return args[1];
}

DeepLinkPlugin::DeepLinkPlugin(SchemeRegistrar registrar) : registrar_(std::move(registrar)) {
  // An empty function, the default argument, selects the platform's registration. A supplied
  // registrar serves register_all alone; invoke calls the platform directly.
  if (!registrar_)
    registrar_ = [](const std::string& scheme) { return framework::platform::register_url_scheme(scheme, handler_app()); };
}

framework::Result<void> DeepLinkPlugin::initialize(framework::App& app, const nlohmann::json* config) {
  if (config && config->contains("desktop")) {
    const auto& desktop = (*config)["desktop"];
    if (desktop.contains("schemes")) schemes_ = desktop["schemes"].get<std::vector<std::string>>();
  }
  // Needs schemes_ filled already: with an empty list no argument can match, and current_ stays
  // empty.
  current_ = current_url_from_args(framework::process_arguments(), schemes_);
  // No page listens yet this early: the page asks get_current for the start URL.
  if (current_) app.emit("deep-link://new-url", nlohmann::json::array({*current_}));
  return {};
}

framework::Result<void> DeepLinkPlugin::register_all() {
  for (const auto& scheme : schemes_)
    if (auto done = registrar_(scheme); !done) return done;
  return {};
}

bool DeepLinkPlugin::invoke(std::string_view command, framework::Invocation& call) {
  if (command == "get_current") {
    call.responder.resolve(current_ ? nlohmann::json::array({*current_}) : nlohmann::json(nullptr));
    return true;
  }
  // Rejects the call itself when the key is missing or not a string. A caller that gets nullopt
  // must just return true, or the call would be answered twice.
  auto protocol = [&]() -> std::optional<std::string> {
    if (call.args.is_object() && call.args.contains("protocol") && call.args["protocol"].is_string())
      return call.args["protocol"].get<std::string>();
    call.responder.reject("invalid args `protocol` for command `" + std::string(command) +
                          "`: command " + std::string(command) + " missing required key protocol");
    return std::nullopt;
  };
  if (command == "is_registered") {
    if (auto p = protocol()) call.responder.resolve(framework::platform::is_url_scheme_registered(*p, handler_app()));
    return true;
  }
  if (command == "register" || command == "unregister") {
    auto p = protocol();
    if (!p) return true;
    auto done = command == "register" ? framework::platform::register_url_scheme(*p, handler_app())
                                      : framework::platform::unregister_url_scheme(*p, handler_app());
    if (done) call.responder.resolve(nullptr);
    else call.responder.reject(done.error());
    return true;
  }
  return false;
}

}  // namespace lumora::plugins::deep_link

namespace lumora::plugins {
std::unique_ptr<framework::Plugin> make_deep_link_plugin() { return std::make_unique<deep_link::DeepLinkPlugin>(); }
}  // namespace lumora::plugins

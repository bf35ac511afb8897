#pragma once
// Deep links: the URL the process was started with, and the system's URL-scheme registration.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace lumora::plugins::deep_link {

// Registers one scheme with the system; an error text on failure.
using SchemeRegistrar = std::function<framework::Result<void>(const std::string& scheme)>;

// The current URL: exactly one argument after the program name, a URL of one of `schemes`.
[[nodiscard]] std::optional<std::string> current_url_from_args(const std::vector<std::string>& args,
                                                               const std::vector<std::string>& schemes);

class DeepLinkPlugin final : public framework::Plugin {
 public:
  explicit DeepLinkPlugin(SchemeRegistrar registrar = {});

  [[nodiscard]] std::string name() const override { return "deep-link"; }
  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override;
  bool invoke(std::string_view command, framework::Invocation& call) override;

  // Registers every configured scheme in order and stops at the first failure.
  framework::Result<void> register_all();

  [[nodiscard]] const std::vector<std::string>& schemes() const { return schemes_; }
  [[nodiscard]] const std::optional<std::string>& current() const { return current_; }

 private:
  SchemeRegistrar registrar_;
  std::vector<std::string> schemes_;
  std::optional<std::string> current_;
};

}  // namespace lumora::plugins::deep_link

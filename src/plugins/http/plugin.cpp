#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

class HttpPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "http"; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace lumora::plugins

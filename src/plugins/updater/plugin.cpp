#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

class UpdaterPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "updater"; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace lumora::plugins

#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

class ProcessPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "process"; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace lumora::plugins

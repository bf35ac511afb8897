#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

class FsPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "fs"; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace lumora::plugins

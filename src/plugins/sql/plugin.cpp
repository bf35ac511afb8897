#include "framework/app.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

class SqlPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "sql"; }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace lumora::plugins

#pragma once
// The SQL plug-in: "load" opens a database below the application's config folder, "execute" and
// "select" run one statement with bound values, "close" forgets it. SQLite runs off the main thread.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "plugins/sql/database.hpp"

namespace lumora::plugins::sql {

struct SqlOptions {
  // The folder that holds every database; default: the application's config folder.
  std::function<std::optional<std::filesystem::path>()> root;
};

class SqlPlugin final : public framework::Plugin {
 public:
  explicit SqlPlugin(SqlOptions options = {});

  [[nodiscard]] std::string name() const override { return "sql"; }
  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override;
  bool invoke(std::string_view command, framework::Invocation& call) override;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Database>> databases;  // by "sqlite:<name>"
  };

  void load(framework::Invocation& call);
  void run(framework::Invocation& call, bool select);
  void close(framework::Invocation& call);

  SqlOptions options_;
  framework::App* app_ = nullptr;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumora::plugins::sql

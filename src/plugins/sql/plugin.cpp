/*
 * Serves the page's database commands by checking arguments on the calling thread and doing the
 * SQLite work in background jobs. load puts a connection into a mutex-guarded map under the exact
 * text the page sent, run looks it up by that text, and close takes it out again. Jobs hold shared
 * ownership of what they use and answer through finish.
 */
#include "plugins/sql/plugin.hpp"

#include "framework/dirs.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins::sql {

using framework::Invocation;
using framework::make_error;
using framework::Result;
using nlohmann::json;

namespace {

// Gives nothing when the arguments are no object, the key is absent or its value is not a string;
// callers treat these cases alike.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

std::string missing(const char* key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + key;
}

// Answers on the main thread when the plug-in runs inside an application.
void finish(framework::App* app, const framework::Responder& responder, Result<json> result) {
  // The answer may run after this function has returned, so it owns copies of the responder and
  // the result instead of referring to them.
  auto answer = [responder, result = std::move(result)] {
    if (result) responder.resolve(result.value());
    else responder.reject(result.error());
  };
  if (app) app->runtime().post(std::move(answer));
  else answer();
}

}  // namespace

SqlPlugin::SqlPlugin(SqlOptions options) : options_(std::move(options)) {
  // A folder function passed by the caller is kept. The default is only stored here and looks up
  // the folder when a load needs it.
  if (!options_.root) {
    options_.root = []() -> std::optional<std::filesystem::path> {
      auto dir = framework::base_directory(framework::BaseDirectory::AppConfig);
      if (!dir) return std::nullopt;
      return std::filesystem::path(*dir);
    };
  }
}

Result<void> SqlPlugin::initialize(framework::App& app, const json*) {
  app_ = &app;
  return {};  // no configuration entry: nothing is loaded at start
}

// False means only that the command is unknown. A refused call still returns true, since its error
// travels through the responder.
bool SqlPlugin::invoke(std::string_view command, Invocation& call) {
  if (command == "load") load(call);
  else if (command == "execute") run(call, false);
  else if (command == "select") run(call, true);
  else if (command == "close") close(call);
  else return false;
  return true;
}

void SqlPlugin::load(Invocation& call) {
  auto db = text_arg(call.args, "db");
  if (!db) return call.responder.reject(missing("db", "load"));
  // The job captures the shared state and not `this`, so the map stays valid even if the plug-in
  // is destroyed first.
  framework::run_in_background([app = app_, responder = call.responder, db = *db, root = options_.root,
                                state = state_]() mutable {
    {
      std::lock_guard lock(state->mutex);
      // Loading a name twice is no error: the second call gets the same answer and the open
      // connection stays in use.
      if (state->databases.contains(db)) return finish(app, responder, json(db));
    }
    auto folder = root();
    if (!folder) return finish(app, responder, make_error("the application has no config folder"));
    auto path = database_path(db, *folder);
    if (!path) return finish(app, responder, make_error(path.error()));
    auto opened = Database::open(path.value());
    if (!opened) return finish(app, responder, make_error(opened.error()));
    // The lock was not held while opening, so a slow open does not block other commands. Two loads
    // of one name can therefore both get here; try_emplace keeps the first connection and the
    // second is closed.
    std::lock_guard lock(state->mutex);
    state->databases.try_emplace(db, std::shared_ptr<Database>(std::move(opened).value()));
    finish(app, responder, json(db));
  });
}

void SqlPlugin::run(Invocation& call, bool select) {
  const char* command = select ? "select" : "execute";
  auto db = text_arg(call.args, "db");
  if (!db) return call.responder.reject(missing("db", command));
  auto query = text_arg(call.args, "query");
  if (!query) return call.responder.reject(missing("query", command));
  std::shared_ptr<Database> database;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->databases.empty()) return call.responder.reject("no database loaded");
    auto it = state_->databases.find(*db);
    if (it == state_->databases.end()) return call.responder.reject("database " + *db + " is not loaded");
    // This copy keeps the connection alive for the job, even when close removes it from the map
    // meanwhile.
    database = it->second;
  }
  // text_arg has already shown that the arguments are an object. Leaving out "values" means an
  // empty list.
  json values = call.args.contains("values") ? call.args["values"] : json::array();
  framework::run_in_background([app = app_, responder = call.responder, database, query = *query,
                                values = std::move(values), select] {
    finish(app, responder, select ? database->select(query, values) : database->execute(query, values));
  });
}

void SqlPlugin::close(Invocation& call) {
  auto db = text_arg(call.args, "db");
  std::vector<std::shared_ptr<Database>> closing;
  {
    std::lock_guard lock(state_->mutex);
    // Without a "db" text this takes out every database. Entries are only moved out under the
    // lock; erase returns the next iterator, which keeps the loop valid.
    for (auto it = state_->databases.begin(); it != state_->databases.end();) {
      if (db && it->first != *db) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->second));
      it = state_->databases.erase(it);
    }
  }
  // The connections close off the main thread; a statement still running keeps its own until it ends.
  framework::run_in_background([app = app_, responder = call.responder, closing = std::move(closing)]() mutable {
    // Must be read before the list is cleared. The answer is false when nothing matched, and the
    // connections are released before it is sent.
    const bool closed = !closing.empty();
    closing.clear();
    finish(app, responder, json(closed));
  });
}

}  // namespace lumora::plugins::sql

namespace lumora::plugins {
std::unique_ptr<framework::Plugin> make_sql_plugin() { return std::make_unique<sql::SqlPlugin>(); }
}  // namespace lumora::plugins

/*
 * Turns a "sqlite:" name into a path under one folder, opens that file through SQLite and runs
 * single statements against it, with JSON going in as bound values and coming out as rows or
 * counters. database_path checks the name and Database::open takes the path as given, so a caller
 * resolves first and opens second. execute and select share one route: take the connection's lock,
 * let prepare compile and bind, step until SQLite reports the end, and hand SQLite's failures back
 * as error results.
 */
#include "plugins/sql/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

namespace lumora::plugins::sql {

namespace fs = std::filesystem;
using framework::make_error;
using framework::Result;
using nlohmann::json;

namespace {

constexpr std::string_view scheme = "sqlite:";

// Compares whole path elements, not characters: with root /a/b, the path /a/bc/x stops matching at
// "b" against "bc" and is outside, though the text starts alike. Equal paths count as within, so
// the caller tests for that case itself.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// Statements may name no other database file (ATTACH, VACUUM INTO). A plain VACUUM attaches a
// temporary database with an empty name, which stays allowed.
int authorize(void*, int action, const char* file, const char*, const char*, const char*) {
  // SQLite passes a null file name when the name is not a literal, as in "ATTACH DATABASE ? AS
  // other". The target is unknown at that point, so null is denied along with every non-empty
  // name.
  if (action == SQLITE_ATTACH && (file == nullptr || *file != '\0')) return SQLITE_DENY;
  return SQLITE_OK;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// SQLite keeps only the message of the latest failed call on the connection, so build this text
// before making another call on it.
std::string sqlite_error(sqlite3* db) { return std::string("database error: ") + sqlite3_errmsg(db); }

// The value index a parameter takes: "?NNN" and "$NNN" by number, the others by position.
std::size_t value_index(const char* name, int position) {
  // SQLite numbers "$NNN" names by first appearance, so in "VALUES ($2, $1)" the name "$2" has
  // position 1; reading its digits gives index 1, the second value. A plain "?" has a null name
  // and uses its position, as do "$0", "$name" and numbers too large to parse.
  if (name && (name[0] == '?' || name[0] == '$')) {
    std::string_view digits(name + 1);
    std::size_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && number > 0) return number - 1;
  }
  return static_cast<std::size_t>(position - 1);
}

Result<void> bind_value(sqlite3_stmt* statement, int position, const json& value) {
  int rc;
  if (value.is_null()) rc = sqlite3_bind_null(statement, position);
  else if (value.is_boolean()) rc = sqlite3_bind_int(statement, position, value.get<bool>() ? 1 : 0);
  else if (value.is_number_integer()) rc = sqlite3_bind_int64(statement, position, value.get<std::int64_t>());
  else if (value.is_number_unsigned()) rc = sqlite3_bind_double(statement, position, value.get<double>());
  else if (value.is_number_float()) rc = sqlite3_bind_double(statement, position, value.get<double>());
  else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call.
    rc = sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    // Arrays and objects are stored as their JSON text.
    auto text = value.dump();
    // The copy is essential here, because `text` is gone before the statement is stepped.
    rc = sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return make_error("cannot bind value " + std::to_string(position));
  return {};
}

json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      // A blob becomes a JSON array of byte numbers: x'00ff' is returned as [0, 255].
      return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement, column));
    }
    default: return nullptr;
  }
}

// Compiles exactly one statement and binds `values` to it.
Result<Statement> prepare(sqlite3* db, std::string_view query, const json& values) {
  if (!values.is_null() && !values.is_array()) return make_error("invalid args `values`: expected a list");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &raw, &tail) != SQLITE_OK)
    return make_error(sqlite_error(db));
  Statement statement(raw);
  // Empty text, blanks or a lone comment compile without error but give a null statement.
  if (!statement) return make_error("the query holds no statement");
  std::string_view rest(tail, query.data() + query.size() - tail);
  // Compiles what follows the first statement without running it. Blanks and comments give a null
  // statement and are skipped, so "INSERT ...; -- note" passes, while "INSERT ...; DROP TABLE t"
  // is refused before even its INSERT has run.
  while (!rest.empty()) {
    sqlite3_stmt* next = nullptr;
    const char* next_tail = nullptr;
    if (sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, &next_tail) != SQLITE_OK)
      return make_error(sqlite_error(db));
    if (next) {
      sqlite3_finalize(next);
      return make_error("the query must hold one statement");
    }
    rest = std::string_view(next_tail, rest.data() + rest.size() - next_tail);
  }

  const std::size_t given = values.is_array() ? values.size() : 0;
  std::size_t needed = 0;
  const int count = sqlite3_bind_parameter_count(statement.get());
  for (int position = 1; position <= count; ++position) {
    auto index = value_index(sqlite3_bind_parameter_name(statement.get(), position), position);
    // The highest index used sets the number of values required, so a parameter used twice needs
    // one value. An index past the list is left unbound here but still raises `needed`, which
    // makes the comparison after the loop fail.
    needed = std::max(needed, index + 1);
    if (index >= given) continue;
    if (auto bound = bind_value(statement.get(), position, values[index]); !bound) return make_error(bound.error());
  }
  if (needed != given)
    return make_error("the query takes " + std::to_string(needed) + " values, " + std::to_string(given) + " given");
  return statement;
}

}  // namespace

Result<fs::path> database_path(std::string_view db, const fs::path& root) {
  if (!db.starts_with(scheme)) return make_error("only sqlite: databases are supported: " + std::string(db));
  std::string_view name = db.substr(scheme.size());
  // A path handed on as a C string ends at the first NUL, so a name holding one would be checked
  // as one path and opened as another.
  if (name.empty() || name.find('\0') != std::string_view::npos) return make_error("invalid database name");
  const fs::path relative(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return make_error("database path must be relative to the application's config folder: " + std::string(name));
  for (const auto& part : relative)
    if (part == "..") return make_error("database path must stay in the application's config folder: " + std::string(name));

  // The folder is created first so that links in its own path can be resolved; both sides of the
  // later comparison are then in the same canonical form.
  std::error_code ec;
  fs::create_directories(root, ec);
  auto base = fs::weakly_canonical(root, ec);
  if (ec) return make_error("cannot use the application's config folder: " + ec.message());
  auto resolved = fs::weakly_canonical(base / relative, ec);
  // By now links in the existing part of the path are followed, so a link below the root that
  // leads elsewhere fails here. The name "." resolves to the folder itself and is refused too.
  if (ec || !is_within(resolved, base) || resolved == base)
    return make_error("database path must stay in the application's config folder: " + std::string(name));
  return resolved;
}

Result<std::unique_ptr<Database>> Database::open(const fs::path& file) {
  std::error_code ec;
  // Lets a name such as "history/records.db" work before its subfolder exists. If the folder
  // cannot be made, the open below reports the failure.
  fs::create_directories(file.parent_path(), ec);
  sqlite3* handle = nullptr;
  // No SQLITE_OPEN_URI: the name is a plain path, never a "file:" URI with options.
  int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must still be closed. Giving
  // it to the Database at once covers the early return as well.
  std::unique_ptr<Database> db(new Database(handle));
  if (rc != SQLITE_OK) {
    auto error = handle ? sqlite_error(handle) : std::string("database error: out of memory");
    return make_error("cannot open " + file.string() + ": " + error);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_set_authorizer(handle, authorize, nullptr);
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(handle, 5000);
  return db;
}

Database::~Database() { sqlite3_close_v2(handle_); }

Result<json> Database::execute(std::string_view query, const json& values) {
  // The connection is opened with SQLITE_OPEN_NOMUTEX, so this lock is what keeps two threads from
  // using it at once. `statement` is declared later and so is finalized while the lock is still
  // held.
  std::lock_guard lock(mutex_);
  auto statement = prepare(handle_, query, values);
  if (!statement) return make_error(statement.error());
  int rc;
  // Rows are dropped, but stepping must go on until SQLITE_DONE for the statement to complete.
  while ((rc = sqlite3_step(statement->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return make_error(sqlite_error(handle_));
  // Both numbers belong to the connection, not the statement, so they are read before the lock is
  // released. After a DELETE, lastInsertId still names an earlier insert.
  return json{{"rowsAffected", sqlite3_changes64(handle_)}, {"lastInsertId", sqlite3_last_insert_rowid(handle_)}};
}

Result<json> Database::select(std::string_view query, const json& values) {
  std::lock_guard lock(mutex_);
  auto statement = prepare(handle_, query, values);
  if (!statement) return make_error(statement.error());
  auto* s = statement->get();
  json rows = json::array();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    json row = json::object();
    // Columns are keyed by name, so of two with the same name the later one wins; give them
    // aliases with AS to keep both.
    for (int c = 0; c < sqlite3_column_count(s); ++c) row[sqlite3_column_name(s, c)] = column_value(s, c);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return make_error(sqlite_error(handle_));
  return rows;
}

}  // namespace lumora::plugins::sql

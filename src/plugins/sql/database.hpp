#pragma once
// SQLite for the page: databases only below one folder, statements with bound values only.
// Every call blocks; the plug-in runs them off the main thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

struct sqlite3;

namespace lumora::plugins::sql {

// "sqlite:<name>" -> <root>/<name>. Refuses other schemes, absolute names, ".." and anything that
// resolves (through links) outside `root`.
[[nodiscard]] framework::Result<std::filesystem::path> database_path(std::string_view db,
                                                                      const std::filesystem::path& root);

class Database {
 public:
  // Opens or creates the file; ATTACH is refused so that no statement reaches another file.
  [[nodiscard]] static framework::Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement with `values` (a JSON array) bound to its parameters: {"rowsAffected", "lastInsertId"}.
  [[nodiscard]] framework::Result<nlohmann::json> execute(std::string_view query, const nlohmann::json& values);
  // One statement with bound values: an array of row objects keyed by column name.
  [[nodiscard]] framework::Result<nlohmann::json> select(std::string_view query, const nlohmann::json& values);

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_;
  std::mutex mutex_;
};

}  // namespace lumora::plugins::sql

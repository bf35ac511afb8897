#pragma once
// Path scopes of the file-system plug-in and the local-asset protocol: glob patterns over absolute
// paths that begin with a path variable, deny entries winning, and the paths the user picked in a
// dialog during this run.
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/dirs.hpp"
#include "framework/result.hpp"

namespace lumora::framework {

// Where path variables and base directories point; tests give their own folders.
struct PathResolver {
  std::function<std::optional<std::string>(std::string_view pattern)> expand_variable = expand_path_variable;
  std::function<std::optional<std::string>(BaseDirectory)> base_directory = framework::base_directory;
};

// "**" matches any characters across folders ("a/**": everything below "a", not "a" itself);
// "*" and "?" stay within one path component. Leading dots are not special.
[[nodiscard]] bool path_glob_match(std::string_view pattern, std::string_view path);

// Collapses ".", ".." and repeated separators without touching the disk; ".." stops at the root.
// The input must be absolute.
[[nodiscard]] std::string normalize_lexically(std::string_view absolute_path);

// The path with the symbolic links of its longest existing part resolved.
[[nodiscard]] std::string resolve_existing_links(const std::string& absolute_path);

[[nodiscard]] std::string forbidden_path_error(std::string_view path);

class PathScope {
 public:
  PathScope() = default;
  // The "path" entries of the scopes; an entry whose variable is unknown matches nothing.
  static PathScope from_scopes(const std::vector<const CommandScope*>& scopes, const PathResolver& resolver);
  static PathScope from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                 const PathResolver& resolver);

  // True when the normalised path, and the same path with its links resolved, are both allowed (by a
  // pattern, or as picked in a dialog during the run) and neither is denied.
  [[nodiscard]] bool allows(const std::string& absolute_path) const;

 private:
  // The expanded variable is literal text; only the rest of the pattern is a glob.
  struct Pattern {
    std::string prefix;
    std::string glob;
  };
  void add(const std::string& pattern, bool deny, const PathResolver& resolver);
  [[nodiscard]] static bool matches(const std::vector<Pattern>& patterns, const std::string& path);

  std::vector<Pattern> allow_;
  std::vector<Pattern> deny_;
};

// Turns a page's path argument into the absolute, normalised path that the scope is asked about:
// `options.baseDir` (a base-directory number) is joined in front of a relative path. A relative path
// without a base directory is refused.
[[nodiscard]] Result<std::string> resolve_call_path(const nlohmann::json& path, const nlohmann::json* options,
                                                    const PathResolver& resolver);

// Paths the user picked in an open or save dialog; allowed until the process ends. Thread-safe.
// A pick also allows the file or folder that the picked path's links led to at the time: that is
// what the user chose.
class PickedPaths {
 public:
  void add_file(const std::string& absolute_path);
  // A folder picked as such: the folder and its direct children.
  void add_directory(const std::string& absolute_path);
  [[nodiscard]] bool contains(const std::string& absolute_path) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> files_;
  std::set<std::string> directories_;
};

[[nodiscard]] PickedPaths& picked_paths();

}  // namespace lumora::framework

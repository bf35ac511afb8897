/*
 * Decides which absolute paths a page may reach. Patterns are split into a literal prefix and a
 * glob when a scope is built; allows then tests a path both as written and with its links
 * resolved, against the deny list, the allow list and the process-wide picks. resolve_call_path
 * prepares a page's argument but does not ask the scope, so its caller has to. Links are looked up
 * on disk at each check, while a pattern's folder is resolved once, when it is added.
 */
#include "framework/path_scope.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace lumora::framework {

namespace fs = std::filesystem;

namespace {

// Literals and "?" are consumed in step; a star tries the tails of the path in turn by recursion.
// The whole path has to be used up, so "/a" does not match "/a/b".
bool glob_match_at(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    if (pattern.starts_with("**")) {
      pattern.remove_prefix(2);
      for (std::size_t i = 0; i <= path.size(); ++i)
        if (glob_match_at(pattern, path.substr(i))) return true;
      return false;
    }
    if (pattern.front() == '*') {
      pattern.remove_prefix(1);
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (glob_match_at(pattern, path.substr(i))) return true;
        if (i < path.size() && path[i] == '/') return false;
      }
      return false;
    }
    if (path.empty()) return false;
    // Compares bytes, so a UTF-8 character of two bytes needs two "?".
    if (pattern.front() == '?' ? path.front() == '/' : pattern.front() != path.front()) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return path.empty();
}

// lstat, because a link to nothing has to count as existing. With stat the walk in resolve_links
// would step over it and its target would go unjudged.
bool lstat_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Splits the path into its longest existing part and the rest. If "/a/link" leads to "/b" and
// "new" does not exist, "/a/link/new/x" splits into "/a/link" and "new/x" and gives "/b/new/x".
std::string resolve_links(const std::string& absolute_path, int depth) {
  fs::path existing(absolute_path);
  fs::path rest;
  // The root is its own parent, so without the second test the loop might not end.
  while (!lstat_exists(existing) && existing != existing.root_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  std::error_code error;
  fs::path real = fs::canonical(existing, error);
  if (!error) return normalize_lexically((rest.empty() ? real : real / rest).string());
  // The existing part ends in a link to nothing: follow it by hand, so that a later create through
  // it is judged by where it lands.
  if (depth < 40 && fs::is_symlink(fs::symlink_status(existing, error))) {
    fs::path target = fs::read_symlink(existing, error);
    if (!error) {
      // A relative target counts from the folder that holds the link, not from the working
      // directory.
      if (target.is_relative()) target = existing.parent_path() / target;
      if (!rest.empty()) target /= rest;
      // The target may itself pass through links, hence another round; the depth count ends a
      // cycle such as two links naming each other.
      return resolve_links(normalize_lexically(target.string()), depth + 1);
    }
  }
  return absolute_path;
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) { return glob_match_at(pattern, path); }

// Keeps a stack of components: "/a/./b//../c/" pushes a and b, drops b at "..", pushes c and gives
// "/a/c". Empty parts from doubled or trailing slashes are skipped.
std::string normalize_lexically(std::string_view absolute_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= absolute_path.size()) {
    std::size_t end = absolute_path.find('/', start);
    if (end == std::string_view::npos) end = absolute_path.size();
    std::string_view part = absolute_path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string resolve_existing_links(const std::string& absolute_path) { return resolve_links(absolute_path, 0); }

std::string forbidden_path_error(std::string_view path) { return "forbidden path: " + std::string(path); }

PathScope PathScope::from_scopes(const std::vector<const CommandScope*>& scopes, const PathResolver& resolver) {
  PathScope scope;
  auto take = [&](const std::vector<nlohmann::json>& entries, bool deny) {
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      auto path = entry.find("path");
      if (path != entry.end() && path->is_string()) scope.add(path->get<std::string>(), deny, resolver);
    }
  };
  for (const auto* s : scopes) {
    if (!s) continue;
    take(s->allow, false);
    take(s->deny, true);
  }
  return scope;
}

PathScope PathScope::from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                   const PathResolver& resolver) {
  PathScope scope;
  for (const auto& p : allow) scope.add(p, false, resolver);
  for (const auto& p : deny) scope.add(p, true, resolver);
  return scope;
}

void PathScope::add(const std::string& pattern, bool deny, const PathResolver& resolver) {
  std::string prefix;
  std::string glob = pattern;
  if (pattern.starts_with('$')) {
    auto slash = pattern.find('/');
    std::string variable = pattern.substr(0, slash);
    auto dir = resolver.expand_variable(variable);
    if (!dir) return;  // an unknown or absent folder grants nothing
    prefix = *dir;
    glob = slash == std::string::npos ? "" : pattern.substr(slash);
  } else if (!pattern.starts_with('/')) {
    return;
  }
  if (!prefix.empty()) prefix = normalize_lexically(prefix);
  if (prefix == "/") prefix.clear();
  auto& list = deny ? deny_ : allow_;
  list.push_back({prefix, glob});
  // The same folder reached through its real location, for paths whose links have been resolved.
  if (!prefix.empty()) {
    std::string real = resolve_existing_links(prefix);
    if (real != prefix) list.push_back({real == "/" ? "" : real, glob});
  }
}

bool PathScope::matches(const std::vector<Pattern>& patterns, const std::string& path) {
  for (const auto& p : patterns) {
    // A plain text prefix is enough, because a glob after a prefix is empty or starts with "/":
    // for "/home/u", the path "/home/user/x" leaves "ser/x", which cannot match.
    if (!path.starts_with(p.prefix)) continue;
    if (path_glob_match(p.glob, std::string_view(path).substr(p.prefix.size()))) return true;
  }
  return false;
}

bool PathScope::allows(const std::string& absolute_path) const {
  std::string lexical = normalize_lexically(absolute_path);
  std::string real = resolve_existing_links(lexical);
  // One denied form is enough to refuse, so a link cannot lead around a deny entry.
  if (matches(deny_, lexical) || matches(deny_, real)) return false;
  auto allowed = [this](const std::string& path) { return matches(allow_, path) || picked_paths().contains(path); };
  // Both forms must pass, though by different means if need be: one by a pattern, the other by a
  // pick. A link in an allowed folder that leads outside fails on its real path.
  return allowed(lexical) && allowed(real);
}

Result<std::string> resolve_call_path(const nlohmann::json& path, const nlohmann::json* options,
                                      const PathResolver& resolver) {
  if (!path.is_string()) return Error{"invalid args: `path` must be a string"};
  auto text = path.get<std::string>();
  if (text.empty()) return Error{"invalid args: `path` is empty"};
  if (text.find('\0') != std::string::npos) return Error{"invalid args: `path` contains a NUL character"};
  // An absolute path returns before `options` is looked at, so even malformed options do not
  // matter here.
  if (text.starts_with('/')) return normalize_lexically(text);

  const nlohmann::json* base = nullptr;
  if (options && options->is_object()) {
    auto it = options->find("baseDir");
    // A null baseDir counts as not given.
    if (it != options->end() && !it->is_null()) base = &*it;
  } else if (options && !options->is_null()) {
    return Error{"invalid args: `options` must be an object"};
  }
  if (!base) return Error{forbidden_path_error(text)};
  if (!base->is_number_integer()) return Error{"invalid args: `options.baseDir` must be a base directory number"};
  auto dir = base_directory_from_number(base->get<long long>());
  if (!dir) return Error{"unknown base directory: " + base->dump()};
  auto folder = resolver.base_directory(*dir);
  if (!folder) return Error{"base directory not available: " + base->dump()};
  // Normalised after joining, so ".." in the text can climb above the base folder: "../x" under
  // "/home/u/docs" gives "/home/u/x".
  return normalize_lexically(*folder + "/" + text);
}

void PickedPaths::add_file(const std::string& absolute_path) {
  std::string path = normalize_lexically(absolute_path);
  // Resolved before the lock is taken, so slow disk access does not hold up other threads. Both
  // forms are stored because PathScope::allows asks about both.
  std::string real = resolve_existing_links(path);
  std::lock_guard lock(mutex_);
  files_.insert(path);
  files_.insert(real);
}

void PickedPaths::add_directory(const std::string& absolute_path) {
  std::string path = normalize_lexically(absolute_path);
  std::string real = resolve_existing_links(path);
  std::lock_guard lock(mutex_);
  directories_.insert(path);
  directories_.insert(real);
}

bool PickedPaths::contains(const std::string& absolute_path) const {
  std::string path = normalize_lexically(absolute_path);
  std::lock_guard lock(mutex_);
  if (files_.contains(path) || directories_.contains(path)) return true;
  // Looks one level up only: with "/p" picked, "/p/a" is found, but "/p/a/b" has the parent "/p/a"
  // and is not.
  return directories_.contains(fs::path(path).parent_path().string());
}

void PickedPaths::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
  directories_.clear();
}

PickedPaths& picked_paths() {
  static PickedPaths paths;
  return paths;
}

}  // namespace lumora::framework

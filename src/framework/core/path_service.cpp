// "plugin:path|…": base directories by number, and lexical path operations.
#include <filesystem>

#include "framework/core/core.hpp"
#include "framework/dirs.hpp"

namespace lumora::framework::core {

namespace fs = std::filesystem;

namespace {

// Gives the string under `key`, or an error naming that key. The object test comes first because
// looking up a key makes sense only on an object.
Result<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return make_error(std::string("invalid args `") + key + "`: expected a string");
  return args[key].get<std::string>();
}

// One element that is not a string fails the whole list. An empty list is valid.
Result<std::vector<std::string>> paths_arg(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
    return make_error("invalid args `paths`: expected a list of strings");
  std::vector<std::string> out;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) return make_error("invalid args `paths`: expected a list of strings");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Lexically normal form without a trailing separator ("a/b/" -> "a/b", "" -> ".").
std::string normal(const fs::path& p) {
  // Works on the text alone: "a/../b" becomes "b" without asking the disk, so symbolic links are
  // not followed. The loop below stops at one character to keep the root "/".
  auto text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace

// Runs one command and returns its JSON value, or an error for bad arguments or a path that has no
// such part. Apart from the base directories and the current directory, results come from the path
// text alone, so the paths need not exist.
Result<nlohmann::json> path_command(std::string_view command, const nlohmann::json& args) {
  if (command == "resolve_directory") {
    if (!args.is_object() || !args.contains("directory") || !args["directory"].is_number_integer())
      return make_error("invalid args `directory`: expected a base directory number");
    auto number = args["directory"].get<long long>();
    auto dir = base_directory_from_number(number);
    // Two separate failures: here the number names no directory kind, while below the kind is
    // known but the system has no directory for it.
    if (!dir) return make_error("unknown base directory: " + std::to_string(number));
    auto path = base_directory(*dir);
    if (!path) return make_error("unknown path: the system has no such directory");
    fs::path out(*path);
    if (args.contains("path") && args["path"].is_string()) out /= args["path"].get<std::string>();
    return nlohmann::json(normal(out));
  }
  if (command == "join" || command == "resolve") {
    auto parts = paths_arg(args);
    if (!parts) return make_error(parts.error());
    // "resolve" starts from the process's current directory and "join" from an empty path, so an
    // empty list gives the current directory or ".". An absolute part discards what precedes it:
    // resolving "a", "/b", "c" gives "/b/c".
    fs::path out = command == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : parts.value()) out /= part;
    return nlohmann::json(normal(out));
  }
  if (command == "normalize" || command == "is_absolute" || command == "basename" || command == "dirname" ||
      command == "extname") {
    auto text = string_arg(args, "path");
    if (!text) return make_error(text.error());
    fs::path p(text.value());
    if (command == "normalize") return nlohmann::json(normal(p));
    if (command == "is_absolute") return nlohmann::json(p.is_absolute());
    // Trailing separators must go first: the file name of "a/b/" would be empty, but that of "a/b"
    // is "b".
    fs::path tidy(normal(p));
    if (command == "dirname") {
      // The root counts as having a parent path, namely itself, so it needs its own test. "/a"
      // gives "/", while "a" and "/" are errors.
      if (!tidy.has_parent_path() || tidy == tidy.root_path()) return make_error("path has no parent: " + text.value());
      return nlohmann::json(tidy.parent_path().string());
    }
    if (command == "extname") {
      auto ext = tidy.extension().string();
      if (ext.empty()) return make_error("path has no extension: " + text.value());
      // Drops the leading dot: "a/b.tar.gz" gives "gz".
      return nlohmann::json(ext.substr(1));
    }
    auto name = tidy.filename().string();
    if (args.contains("ext") && args["ext"].is_string()) {
      auto ext = args["ext"].get<std::string>();
      // The suffix is cut only when something remains: with ext ".pdf", "x.pdf" gives "x" but
      // ".pdf" stays whole.
      if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    }
    if (name.empty() || name == "." || name == "..") return make_error("path has no base name: " + text.value());
    return nlohmann::json(name);
  }
  return make_error("unknown command");
}

}  // namespace lumora::framework::core

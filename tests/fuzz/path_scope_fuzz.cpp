// Path normalisation against the standard library's lexical normal form, and path-scope
// containment: a path the scope accepts lies, once normalised, inside the scope's folder and
// outside its denied folder. Input: a path (made absolute when it is not).
#include <filesystem>

#include "framework/path_scope.hpp"
#include "fuzz_support.hpp"

namespace {

using lumora::framework::PathResolver;
using lumora::framework::PathScope;

// A folder that does not exist, so that no link on this machine bends the result.
constexpr std::string_view app_data = "/nonexistent-lumora-fuzz/app";

std::string reference_normal(const std::string& absolute) {
  std::string out = std::filesystem::path(absolute).lexically_normal().generic_string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

bool inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

const PathScope& scope() {
  static const PathScope s = PathScope::from_patterns(
      {"$APPDATA/**"}, {"$APPDATA/secret/**"},
      PathResolver{.expand_variable = [](std::string_view variable) -> std::optional<std::string> {
                     if (variable == "$APPDATA") return std::string(app_data);
                     return std::nullopt;
                   },
                   .base_directory = [](lumora::framework::BaseDirectory) { return std::optional<std::string>(); }});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every call walks the path's folders on disk; long inputs only slow the search down.
  if (size > 256) return -1;
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return -1;
  if (!path.starts_with('/')) path = std::string(app_data) + "/" + path;

  const std::string normal = lumora::framework::normalize_lexically(path);
  lumora::fuzz::check(normal == reference_normal(path), "normal form differs from the reference", path + "\n" + normal);
  lumora::fuzz::check(lumora::framework::normalize_lexically(normal) == normal, "normalising twice changes the path",
                      path);

  if (scope().allows(path)) {
    lumora::fuzz::check(inside(normal, app_data), "an accepted path lies outside the scope", path + "\n" + normal);
    lumora::fuzz::check(!inside(normal, std::string(app_data) + "/secret"), "an accepted path lies in the denied folder",
                        path + "\n" + normal);
  }
  return 0;
}

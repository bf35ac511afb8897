/*
 * Builds a folder tree of its own under the system's temporary directory and deletes it on
 * destruction. The resolver it hands out maps path variables and base directories into that tree,
 * so tests of scopes and files never touch the user's real folders. Names given to path, write and
 * read are relative to the tree's root.
 */
#pragma once
// A temporary home with the folders that the path variables name, for scope and file tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/path_scope.hpp"

namespace lumora::testing {

class ScopeHome {
 public:
  ScopeHome() {
    // mkdtemp writes the unique name over the six X's, so it needs a string that it can modify.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-scope-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // The -evil folder extends the app data folder's name, to catch checks that compare bare
    // prefixes.
    for (const char* dir : {"data/com.lumora.omr", "data/com.lumora.omr-evil", "Documents", "Downloads", "tmp", "outside"})
      std::filesystem::create_directories(root_ / dir);
  }
  ~ScopeHome() {
    // With an error code remove_all reports failure without throwing, and an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would own the same tree and delete it while the other is still in use.
  ScopeHome(const ScopeHome&) = delete;
  ScopeHome& operator=(const ScopeHome&) = delete;

  [[nodiscard]] std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  [[nodiscard]] std::string appdata() const { return path("data/com.lumora.omr"); }

  [[nodiscard]] framework::PathResolver resolver() const {
    // Copied so that the lambdas do not depend on the lifetime of this object.
    auto root = root_;
    return {
        .expand_variable = [root](std::string_view name) -> std::optional<std::string> {
          if (name == "$APPDATA") return (root / "data/com.lumora.omr").string();
          if (name == "$DOCUMENT") return (root / "Documents").string();
          if (name == "$DOWNLOAD") return (root / "Downloads").string();
          if (name == "$TEMP") return (root / "tmp").string();
          return std::nullopt;
        },
        .base_directory = [root](framework::BaseDirectory dir) -> std::optional<std::string> {
          // Other directories are reported as unavailable, which the tests of call paths rely on.
          if (dir == framework::BaseDirectory::Temp) return (root / "tmp").string();
          if (dir == framework::BaseDirectory::AppData) return (root / "data/com.lumora.omr").string();
          return std::nullopt;
        },
    };
  }

  void write(const std::string& relative, const std::string& text) const {
    // The folder must already exist, as a stream creates none. The temporary stream closes at the
    // end of the statement, so the text can be read once this returns.
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace lumora::testing

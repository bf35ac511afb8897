// The local-asset protocol serves nothing outside its scope, symbolic links included. A fixed tree
// in a temporary folder: scope/ (allowed, with links that lead out of it and within it) and
// outside/. An input that begins with "@" has the tree's root put in its place (so that seeds name
// real files); any other input is a request path as the page sends it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/local_assets.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::framework::LocalAssets;
using lumora::framework::PathResolver;

constexpr std::string_view secret = "outside the scope";

struct Tree {
  fs::path root;
  fs::path scope;
  std::unique_ptr<LocalAssets> assets;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "lumora-fuzz-assets-XXXXXX").string();
    root = fs::canonical(fs::path(::mkdtemp(pattern.data())));
    scope = root / "scope";
    fs::create_directories(scope / "sub");
    fs::create_directories(root / "outside");
    std::ofstream(scope / "a.txt") << "inside";
    std::ofstream(scope / "sub" / "b.txt") << "inside too";
    std::ofstream(root / "outside" / "secret.txt") << secret;
    std::ofstream(root / "scope-sibling.txt") << secret;
    fs::create_directory_symlink("../outside", scope / "out");
    fs::create_symlink("../outside/secret.txt", scope / "secret-link.txt");
    fs::create_symlink(root / "outside" / "secret.txt", scope / "sub" / "absolute-link.txt");
    fs::create_directory_symlink("sub", scope / "in");
    fs::create_symlink("/etc/passwd", scope / "passwd");
    assets = std::make_unique<LocalAssets>(
        std::vector<std::string>{"$APPDATA/**"},
        PathResolver{.expand_variable = [this](std::string_view variable) -> std::optional<std::string> {
                       if (variable == "$APPDATA") return scope.string();
                       return std::nullopt;
                     },
                     .base_directory = [](lumora::framework::BaseDirectory) { return std::optional<std::string>(); }});
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return -1;
  auto& t = tree();
  std::string request(reinterpret_cast<const char*>(data), size);
  if (request.starts_with('@')) request = "/" + t.root.string() + request.substr(1);

  auto response = t.assets->serve(request);
  if (response.status != 200) return 0;
  std::string body(response.body.begin(), response.body.end());
  lumora::fuzz::check(body == "inside" || body == "inside too", "a file outside the scope was served",
                      request + "\n" + body.substr(0, 200));
  return 0;
}

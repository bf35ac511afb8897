#pragma once
// The local-asset protocol: "asset://localhost/<percent-encoded absolute path>" serves a local file
// to the page when the path lies within the configured scope or was picked in a dialog.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/path_scope.hpp"

namespace lumora::framework {

struct LocalAssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

class LocalAssets {
 public:
  LocalAssets(const std::vector<std::string>& scope, const PathResolver& resolver);

  // `request_path` is the URL's path part, still percent-encoded. 403 outside the scope, 404 for a
  // file that is not there. Reads the file, so callers keep it off the main thread.
  [[nodiscard]] LocalAssetResponse serve(std::string_view request_path) const;

 private:
  PathScope scope_;
};

}  // namespace lumora::framework

#pragma once
// The main window's permission table, resolved when the context is built.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::framework {

struct AllowedCommand {
  bool local_origin = true;               // pages served from the embedded assets
  std::optional<std::string> remote_url;  // a remote URL pattern, when not local
  std::vector<std::string> windows;       // glob patterns over window labels
  std::vector<std::string> webviews;      // glob patterns over web-view labels
  std::optional<std::uint64_t> scope;
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<AllowedCommand>> allowed;
  std::map<std::string, std::vector<AllowedCommand>> denied;
  std::map<std::uint64_t, CommandScope> scopes;
  std::map<std::string, CommandScope> plugin_scopes;
};

}  // namespace lumora::framework

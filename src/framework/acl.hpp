#pragma once
// The main window's permission table, resolved when the context is built.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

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

// Who made a call, as the bridge established it.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;  // a page of the embedded assets
  std::string origin;         // the page's origin, for remote grants
};

// "*" any run of characters, "?" one character; everything else literally, case-sensitive.
[[nodiscard]] bool label_glob_match(std::string_view pattern, std::string_view text);

// The scopes of the grants of `key` that match `caller` (a grant without scope adds nothing), or the
// refusal "Command <key> not allowed by ACL". The plug-in-wide scope of the key's plug-in comes last.
[[nodiscard]] Result<std::vector<const CommandScope*>> authorize(const PermissionTable& table, const std::string& key,
                                                                const Caller& caller);

// Reads the declarative table (app/config/permissions.json): plug-ins with their granted commands, the
// grant's origin and window patterns, and the scopes by number.
[[nodiscard]] Result<PermissionTable> parse_permission_table(const nlohmann::json& doc);

}  // namespace lumora::framework

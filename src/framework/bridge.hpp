#pragma once
// The IPC bridge: page calls arrive as POSTs to a reserved path of the app scheme, are checked
// (caller, then permission table) and handed to dispatch; each gets exactly one answer.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "framework/acl.hpp"
#include "framework/ipc.hpp"
#include "framework/platform.hpp"
#include "framework/result.hpp"

namespace lumora::framework {

inline constexpr std::string_view local_page_origin = "app://localhost";
inline constexpr std::string_view bridge_path_prefix = "/__bridge__/";
inline constexpr std::string_view bridge_message_path_prefix = "/__bridge_message__/";
inline constexpr std::string_view bridge_token_header = "X-Bridge-Token";
// The page script names here ("<id>,<id>") the channels it made that a call passes; outside the
// argument prefix, so that no page-given header can take its place.
inline constexpr std::string_view bridge_channels_header = "X-Bridge-Channels";
// Raw-body calls carry their metadata ("path", "options") in headers under this prefix.
inline constexpr std::string_view bridge_arg_header_prefix = "X-Bridge-Arg-";
inline constexpr std::string_view bridge_deliver_global = "__LUMORA_IPC_DELIVER__";
inline constexpr std::size_t bridge_max_body = std::size_t{512} * 1024 * 1024;
// Messages above this size are fetched by the page instead of being evaluated as a script literal:
// the engine keeps evaluated script text, with every string in it interned, in its code cache, so
// a score or a page image delivered that way would stay in memory long after its message was read.
inline constexpr std::size_t bridge_inline_message_limit = std::size_t{16} * 1024;

// A fresh secret per start (32 random bytes, hex), known only to the bridge and its page script.
[[nodiscard]] std::string make_bridge_token();
// The page script that defines window.__LUMORA_IPC__ around `token`.
[[nodiscard]] std::string bridge_page_script(std::string_view token);
[[nodiscard]] bool is_bridge_path(std::string_view path);

// "__CHANNEL__:<id>" -> id.
[[nodiscard]] std::optional<std::uint64_t> parse_channel_reference(const nlohmann::json& reference);

class Bridge {
 public:
  using Dispatch = std::function<void(Invocation)>;

  Bridge(std::string token, const PermissionTable& table, Dispatch dispatch, std::size_t max_body = bridge_max_body);

  void handle(platform::SchemeRequest request, const platform::SchemeResponder& respond);

  // Who sent the request, or why it is refused: the token, then Origin and Referer, then the view.
  [[nodiscard]] Result<Caller> identify(const platform::SchemeRequest& request) const;

  // Channels that the page's script made and passed in a call; a plug-in can only post to one of those.
  [[nodiscard]] bool knows_channel(const std::string& webview_label, std::uint64_t id) const;

  // The script that hands `json` to callback `id` of the page, parking a large message for the page
  // to fetch. `index` orders channel messages; -1 delivers at once.
  [[nodiscard]] std::string delivery_script(const std::string& webview_label, std::uint64_t id, std::int64_t index,
                                            std::string json);

 private:
  void note_channels(const std::string& webview_label, const nlohmann::json& args, const std::string* declared);
  void serve_message(const Caller& caller, std::string_view ticket, const platform::SchemeResponder& respond);

  std::string token_;
  const PermissionTable& table_;
  Dispatch dispatch_;
  std::size_t max_body_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::uint64_t>> channels_;
  struct Parked {
    std::string webview_label;
    std::string json;
  };
  std::map<std::uint64_t, Parked> parked_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace lumora::framework

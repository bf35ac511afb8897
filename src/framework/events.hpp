#pragma once
// Named events from the native side (and from pages) to page listeners.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace lumora::framework {

struct EventTarget {
  enum class Kind { Any, AnyLabel, Window, Webview } kind = Kind::Any;
  std::string label;
};

// {kind:"Any"}, {kind:"AnyLabel"|"Window"|"Webview", label}; a bare string is an AnyLabel target.
[[nodiscard]] Result<EventTarget> parse_event_target(const nlohmann::json& value);
// Letters, digits, "-", "/", ":" and "_", not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  // Hands {event, id, payload} to page callback `handler` in web view `webview_label`.
  using Deliver = std::function<void(const std::string& webview_label, std::uint64_t handler,
                                     const nlohmann::json& event)>;

  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  // The listener's id; the listener lives in `window_label` / `webview_label`.
  std::uint64_t listen(std::string event, EventTarget target, std::uint64_t handler, std::string window_label,
                       std::string webview_label);
  void unlisten(const std::string& event, std::uint64_t id);
  // Every listener of `event`.
  void emit(const std::string& event, const nlohmann::json& payload);
  // The listeners of `event` in the windows or web views that `target` names.
  void emit_to(const EventTarget& target, const std::string& event, const nlohmann::json& payload);
  // Forgets the listeners of a web view whose page went away.
  void forget_webview(const std::string& webview_label);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
    std::string window_label;
    std::string webview_label;
  };
  void deliver_matching(const std::string& event, const nlohmann::json& payload, const EventTarget* to);

  Deliver deliver_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace lumora::framework

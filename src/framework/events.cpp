/*
 * Keeps the list of page listeners and hands each emitted event to those it concerns. Both emit
 * calls go through deliver_matching, which chooses by event name and, for emit_to, also by target.
 * One mutex guards the list and the id counter, and it is released before any delivery.
 */
#include "framework/events.hpp"

#include <algorithm>
#include <cctype>

namespace lumora::framework {

namespace {

// Tests where a listener lives: whether the window and web view that hold it are among those the
// target names.
bool reaches(const EventTarget& target, const std::string& window, const std::string& webview) {
  switch (target.kind) {
    case EventTarget::Kind::Any: return true;
    case EventTarget::Kind::AnyLabel: return target.label == window || target.label == webview;
    case EventTarget::Kind::Window: return target.label == window;
    case EventTarget::Kind::Webview: return target.label == webview;
  }
  return false;
}

// A listener bound to a target hears events sent to everything or to that same label.
bool listens_to(const EventTarget& own, const EventTarget& to) {
  return own.kind == EventTarget::Kind::Any || to.kind == EventTarget::Kind::Any || own.label == to.label;
}

}  // namespace

// Null and the kind "Any" both give the default target, and a label sent with "Any" is ignored.
// The other kinds must carry a string label.
Result<EventTarget> parse_event_target(const nlohmann::json& value) {
  if (value.is_null()) return EventTarget{};
  if (value.is_string()) return EventTarget{.kind = EventTarget::Kind::AnyLabel, .label = value.get<std::string>()};
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
    return make_error("invalid event target: expected an object with a kind");
  const auto& kind = value["kind"].get_ref<const std::string&>();
  if (kind == "Any") return EventTarget{};
  EventTarget target;
  if (kind == "AnyLabel") target.kind = EventTarget::Kind::AnyLabel;
  else if (kind == "Window") target.kind = EventTarget::Kind::Window;
  else if (kind == "Webview") target.kind = EventTarget::Kind::Webview;
  else return make_error("invalid event target kind: " + kind);
  if (!value.contains("label") || !value["label"].is_string()) return make_error("invalid event target: missing label");
  target.label = value["label"].get<std::string>();
  return target;
}

bool is_valid_event_name(std::string_view name) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char may hold.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, EventTarget target, std::uint64_t handler, std::string window_label,
                               std::string webview_label) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and count up under the lock; removing a listener does not free its id for
  // reuse.
  auto id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(target), handler, std::move(window_label), std::move(webview_label)});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Both must match: the right id under another event's name removes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::forget_webview(const std::string& webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview_label == webview_label; });
}

void EventHub::emit(const std::string& event, const nlohmann::json& payload) { deliver_matching(event, payload, nullptr); }

void EventHub::emit_to(const EventTarget& target, const std::string& event, const nlohmann::json& payload) {
  deliver_matching(event, payload, &target);
}

void EventHub::deliver_matching(const std::string& event, const nlohmann::json& payload, const EventTarget* to) {
  // Holds copies, so listeners may come and go during delivery. One removed after the choice still
  // gets this event.
  std::vector<Listener> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      // The target must cover the listener's place and also fit what it asked for. A listener in
      // window "main" bound to the label "other" misses an event sent to "main", because the
      // labels differ.
      if (to && !(reaches(*to, l.window_label, l.webview_label) && listens_to(l.target, *to))) continue;
      chosen.push_back(l);
    }
  }
  // Delivered outside the lock: a delivery may run page code that listens again.
  for (const auto& l : chosen)
    deliver_(l.webview_label, l.handler, {{"event", event}, {"id", l.id}, {"payload", payload}});
}

}  // namespace lumora::framework

// Which listeners an emitted event reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/events.hpp"

namespace lumora {
namespace {

using framework::EventHub;
using framework::EventTarget;
using nlohmann::json;
using Kind = EventTarget::Kind;

// One call of the hub's delivery callback, kept so that a test can see who was reached.
struct Delivered {
  std::string webview;
  std::uint64_t handler;
  json event;
};

TEST(Events, ReachTheListenersThatTheTargetNames) {
  std::vector<Delivered> got;
  // The callback writes into got by reference, so got is declared first and outlives the hub. The
  // checks read it right after emitting, which relies on delivery happening within the emit call.
  EventHub hub([&](const std::string& webview, std::uint64_t handler, const json& event) {
    got.push_back({webview, handler, event});
  });
  // The numbers 1 to 4 are handler ids that tell the listeners apart in the results. Only listener
  // 2 registers with an explicit target.
  hub.listen("e", {}, 1, "main", "main");
  hub.listen("e", {.kind = Kind::Window, .label = "main"}, 2, "main", "main");
  hub.listen("e", {}, 3, "other", "other");
  // Registered for another event name, so 4 must not turn up in any result below.
  hub.listen("f", {}, 4, "main", "main");

  struct Case {
    const char* name;
    std::optional<EventTarget> to;  // none: emit to all
    // Expected handlers in registration order. A target of window main reaches 1 and 2, because 1
    // was registered from main; 3 belongs to other and is left out.
    std::vector<std::uint64_t> handlers;
  } cases[] = {
      {"emit", std::nullopt, {1, 2, 3}},
      {"Any", EventTarget{}, {1, 2, 3}},
      {"Window main", EventTarget{Kind::Window, "main"}, {1, 2}},
      {"Webview other", EventTarget{Kind::Webview, "other"}, {3}},
      {"AnyLabel other", EventTarget{Kind::AnyLabel, "other"}, {3}},
      {"Window nobody", EventTarget{Kind::Window, "nobody"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // got is shared by all cases, so deliveries of the previous one must go first.
    got.clear();
    if (c.to) hub.emit_to(*c.to, "e", {{"n", 1}});
    else hub.emit("e", {{"n", 1}});
    std::vector<std::uint64_t> handlers;
    for (const auto& d : got) handlers.push_back(d.handler);
    EXPECT_EQ(handlers, c.handlers);
  }
}

TEST(Events, CarryNameListenerIdAndPayloadAndStopAfterUnlisten) {
  std::vector<json> got;
  EventHub hub([&](const std::string&, std::uint64_t, const json& event) { got.push_back(event); });
  // The 9 is the handler number handed to the callback. The returned id is what the event carries
  // in its "id" field and what unlisten takes.
  auto id = hub.listen("window://focus", {}, 9, "main", "main");
  hub.emit("window://focus", nullptr);
  ASSERT_EQ(got.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got[0], (json{{"event", "window://focus"}, {"id", id}, {"payload", nullptr}}));
  hub.unlisten("other-event", id);  // names must match
  hub.emit("window://focus", 1);
  hub.unlisten("window://focus", id);
  hub.emit("window://focus", 2);
  // Two deliveries, null and 1: the mismatched unlisten removed nothing, and the payload 2 came
  // after the real one.
  EXPECT_EQ(got.size(), 2u);
}

TEST(Events, ParseTargetsAndNames) {
  EXPECT_EQ(framework::parse_event_target(json::parse(R"({"kind":"Any"})"))->kind, Kind::Any);
  auto labelled = framework::parse_event_target(json::parse(R"({"kind":"Webview","label":"main"})"));
  EXPECT_EQ(labelled->kind, Kind::Webview);
  EXPECT_EQ(labelled->label, "main");
  // A bare string is taken as a label of unspecified kind.
  EXPECT_EQ(framework::parse_event_target("main")->kind, Kind::AnyLabel);
  // In turn: a kind that needs a label but has none, an unknown kind, an array, and an object
  // without a kind.
  for (const char* bad : {R"({"kind":"Window"})", R"({"kind":"Planet","label":"x"})", "[1]", "{}"})
    EXPECT_FALSE(framework::parse_event_target(json::parse(bad))) << bad;
  for (const char* ok : {"window://focus", "deep-link://new-url", "a_b:c/d-1"}) EXPECT_TRUE(framework::is_valid_event_name(ok));
  for (const char* bad : {"", "a b", "a.b", "x!"}) EXPECT_FALSE(framework::is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace lumora

// The bridge's handling of one request: who may call, what reaches dispatch, and bad input.
#include <gtest/gtest.h>

#include "config/build_context.hpp"
#include "framework/bridge.hpp"

namespace lumora {
namespace {

using framework::Bridge;
using framework::Invocation;
using framework::platform::SchemeRequest;
using framework::platform::SchemeResponse;
using nlohmann::json;

// Built on the first call and kept until the program ends, so the pointers to its scopes that one
// test compares stay valid.
const framework::PermissionTable& table() {
  static const auto built = config::build_permission_table();
  return built;
}

// Shared by the requests and the bridges under test, so a request passes the token check unless a
// test changes its header.
const std::string token = framework::make_bridge_token();

// Builds a call that passes every caller check, so a test needs to alter just the one thing it is
// about. The command is put into the path as given and must already be percent-encoded:
// plugin%3Aapp%7Cversion stands for plugin:app|version.
SchemeRequest request(std::string command, std::string body = "{}") {
  SchemeRequest r;
  r.method = "POST";
  r.path = std::string(framework::bridge_path_prefix) + command;
  r.uri = "app://localhost" + r.path;
  r.headers = {{"X-Bridge-Token", token}, {"Referer", "app://localhost/index.html"},
               {"Content-Type", "application/json"}};
  r.body.assign(body.begin(), body.end());
  r.webview_label = "main";
  return r;
}

// Removes every header of exactly this name before adding the new value, so no second copy is left
// to be read instead. An empty optional just removes it.
void set_header(SchemeRequest& r, const std::string& name, std::optional<std::string> value) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
  if (value) r.headers.emplace_back(name, *value);
}

// Runs one request through a bridge whose dispatch answers every call with its command and args.
struct Outcome {
  std::optional<SchemeResponse> response;
  // Holds the call together with its responder, so a call that was left unanswered stays open
  // until this is reset.
  std::optional<Invocation> dispatched;
  // Needs a response, so callers assert that there is one first.
  [[nodiscard]] std::string text() const { return {response->body.begin(), response->body.end()}; }
  [[nodiscard]] json value() const { return json::parse(text()); }
};

// A small max_body lets a test exceed the limit without a huge body, and answer = false leaves the
// call without a reply.
Outcome run(SchemeRequest r, std::size_t max_body = framework::bridge_max_body, bool answer = true) {
  Outcome out;
  Bridge bridge(token, table(), [&](Invocation call) {
    // Has to come before the move below, which takes the command, the arguments and the responder
    // out of the call.
    if (answer) call.responder.resolve({{"command", call.command}, {"args", call.args}});
    out.dispatched.emplace(std::move(call));
  }, max_body);
  bridge.handle(std::move(r), [&](SchemeResponse response) {
    EXPECT_FALSE(out.response) << "answered twice";
    out.response = std::move(response);
  });
  return out;
}

// The status tells the two stages apart: a failed caller check gives 403 with one common message,
// and a command the table doesn't allow gives 400 with its decoded name. Host commands pass
// without a grant, even from another window.
TEST(Bridge, ChecksTheCallerThenTheTable) {
  struct Case {
    const char* name;
    std::function<void(SchemeRequest&)> change;
    std::string command;
    int status;
    std::string error;  // prefix of the rejection; empty when the call reaches dispatch
  } cases[] = {
      {"own page, granted", [](auto&) {}, "plugin%3Aapp%7Cversion", 200, ""},
      {"own page, host command without grant", [](auto&) {}, "get_model_dir", 200, ""},
      {"no token", [](auto& r) { set_header(r, "X-Bridge-Token", std::nullopt); }, "get_model_dir", 403, "bridge call refused"},
      {"wrong token", [](auto& r) { set_header(r, "X-Bridge-Token", std::string(64, '0')); }, "get_model_dir", 403, "bridge call refused"},
      {"token of another length", [](auto& r) { set_header(r, "X-Bridge-Token", token.substr(1)); }, "get_model_dir", 403, "bridge call refused"},
      {"foreign Origin", [](auto& r) { set_header(r, "Origin", "http://127.0.0.1:8000"); }, "get_model_dir", 403, "bridge call refused"},
      {"own Origin", [](auto& r) { set_header(r, "Origin", "app://localhost"); }, "get_model_dir", 200, ""},
      {"foreign Referer", [](auto& r) { set_header(r, "Referer", "http://127.0.0.1/app://localhost/"); }, "get_model_dir", 403, "bridge call refused"},
      {"look-alike Referer host", [](auto& r) { set_header(r, "Referer", "app://localhost.evil/"); }, "get_model_dir", 403, "bridge call refused"},
      {"no Referer", [](auto& r) { set_header(r, "Referer", std::nullopt); }, "get_model_dir", 403, "bridge call refused"},
      {"no known web view", [](auto& r) { r.webview_label.clear(); }, "get_model_dir", 403, "bridge call refused"},
      {"GET", [](auto& r) { r.method = "GET"; }, "get_model_dir", 403, "bridge call refused"},
      {"another window", [](auto& r) { r.webview_label = "other"; }, "plugin%3Aapp%7Cversion", 400, "Command plugin:app|version not allowed by ACL"},
      {"another window, host command", [](auto& r) { r.webview_label = "other"; }, "greet", 200, ""},
      {"capitalised plug-in", [](auto&) {}, "plugin%3AFS%7Cexists", 400, "Command plugin:FS|exists not allowed by ACL"},
      {"ungranted fs command", [](auto&) {}, "plugin%3Afs%7Cread_file", 400, "Command plugin:fs|read_file not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.command);
    c.change(r);
    auto out = run(std::move(r));
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, c.status) << out.text();
    // A call reaches dispatch exactly when no error is expected, so a refusal must also keep the
    // command from running.
    EXPECT_EQ(out.dispatched.has_value(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_TRUE(out.value().get<std::string>().starts_with(c.error)) << out.text();
    }
  }
}

TEST(Bridge, HandsScopesAndCallerToTheCommand) {
  auto out = run(request("plugin%3Afs%7Cwrite_text_file"));
  ASSERT_TRUE(out.dispatched);
  EXPECT_EQ(out.dispatched->window_label, "main");
  ASSERT_EQ(out.dispatched->scopes.size(), 1u);
  // Compares addresses: the call has to refer to the table's own scope, not to an equal copy.
  EXPECT_EQ(out.dispatched->scopes[0], &table().scopes.at(1));
}

// With an octet-stream body the arguments travel in headers, one for each name. The path is
// percent-decoded, so %E4%B9%90%E8%B0%B1 becomes 乐谱, and the options are parsed as JSON into an
// object.
TEST(Bridge, BuildsRawBodyCallsFromHeadersAndBytes) {
  // The explicit length keeps the leading zero byte, at which the literal would otherwise end.
  auto r = request("plugin%3Afs%7Cwrite_file", std::string("\0\1\2", 3));
  set_header(r, "Content-Type", "application/octet-stream");
  r.headers.emplace_back("X-Bridge-Arg-path", "%2Ftmp%2F%E4%B9%90%E8%B0%B1.xml");
  r.headers.emplace_back("X-Bridge-Arg-options", R"({"baseDir":14})");
  auto out = run(std::move(r));
  ASSERT_TRUE(out.dispatched);
  EXPECT_EQ(out.dispatched->args, json::parse(R"({"path":"/tmp/乐谱.xml","options":{"baseDir":14}})"));
  EXPECT_EQ(out.dispatched->body, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(Bridge, RejectsBadInputClearly) {
  struct Case {
    const char* name;
    SchemeRequest r;
    std::size_t max_body;
    std::string error;
  };
  // The body and content type of this call are fine, so the broken options header is the one
  // reason for its refusal.
  auto raw = request("plugin%3Afs%7Cwrite_file", "abc");
  set_header(raw, "Content-Type", "application/octet-stream");
  raw.headers.emplace_back("X-Bridge-Arg-options", "{oops");
  // The seam stopped reading this body at the limit; nothing of it is left.
  auto cut = request("plugin%3Afs%7Cwrite_file", "");
  // The flag alone must cause the refusal, since an empty body would pass any size check.
  cut.body_over_limit = true;
  // The third row sends 21 bytes against a limit of 8. Its message still says 512 MB, because the
  // text doesn't follow the limit passed in.
  Case cases[] = {
      {"malformed JSON", request("greet", "{\"name\":"), framework::bridge_max_body, "invalid arguments: the request body is not valid JSON"},
      {"not an object", request("greet", "[1]"), framework::bridge_max_body, "invalid arguments: expected a JSON object"},
      {"body over the limit", request("greet", "{\"name\":\"0123456789\"}"), 8, "the call's data exceeds the bridge limit of 512 MB"},
      {"body cut off at the limit", cut, framework::bridge_max_body, "the call's data exceeds the bridge limit of 512 MB"},
      {"no command", request(""), framework::bridge_max_body, "invalid call: no command named"},
      {"bad raw options", raw, framework::bridge_max_body, "invalid options of a raw-body call: not JSON"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(std::move(c.r), c.max_body);
    ASSERT_TRUE(out.response);
    EXPECT_GE(out.response->status, 400);
    // Bad input must be refused before dispatch, so no command sees half-read arguments.
    EXPECT_FALSE(out.dispatched);
    EXPECT_EQ(out.value(), json(c.error));
  }
}

// The stored call holds the responder, so nothing is answered until the call is destroyed; the
// page must then get an error instead of waiting forever.
TEST(Bridge, AnswersACallThatTheCommandDropped) {
  auto out = run(request("greet", R"({"name":"x"})"), framework::bridge_max_body, false);
  out.dispatched.reset();  // the last Responder goes away unanswered
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->status, 500);
  EXPECT_EQ(out.value(), json("the command ended without an answer"));
}

// A channel counts as known when the call's arguments refer to it and the channels header lists it
// as well. Either one alone isn't enough.
TEST(Bridge, KnowsOnlyChannelsThatThePageScriptMadeAndPassed) {
  Bridge bridge(token, table(), [](Invocation call) { call.responder.resolve(nullptr); });
  auto spawn = [&](const std::string& args, std::optional<std::string> declared) {
    auto r = request("plugin%3Ashell%7Cspawn", args);
    // The header holds a comma-separated list of ids; an empty optional sends the call without it.
    set_header(r, std::string(framework::bridge_channels_header), std::move(declared));
    bridge.handle(std::move(r), [](SchemeResponse) {});
  };
  spawn(R"({"program":"omr-sidecar-bin","onEvent":"__CHANNEL__:42"})", "7,42");
  // Named in the arguments only, or declared only: neither is the page script's channel of a call.
  spawn(R"({"program":"omr-sidecar-bin","onEvent":"__CHANNEL__:99999"})", std::nullopt);
  // Neither 4, 430 nor x43 is 43, so the ids have to be compared whole, not searched for as text.
  spawn(R"({"program":"omr-sidecar-bin","onEvent":"__CHANNEL__:43"})", "4,430,x43");
  spawn(R"({"program":"omr-sidecar-bin"})", "44");
  // The call was answered at once, and its channel is still known afterwards.
  EXPECT_TRUE(bridge.knows_channel("main", 42));
  for (std::uint64_t id : {7, 43, 44, 99999}) EXPECT_FALSE(bridge.knows_channel("main", id)) << id;
  // Channels belong to one web view, so the same id means nothing in another.
  EXPECT_FALSE(bridge.knows_channel("other", 42));
  // A reference is the exact prefix followed by a nonzero decimal number and nothing else; even a
  // trailing space spoils it.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:0", "__CHANNEL__:1 ", "channel:1"})
    EXPECT_FALSE(framework::parse_channel_reference(bad)) << bad;
  EXPECT_FALSE(framework::parse_channel_reference(42));
  EXPECT_EQ(framework::parse_channel_reference("__CHANNEL__:7"), 7u);
}

TEST(Bridge, ParksLargeMessagesForThePageToFetch) {
  Bridge bridge(token, table(), [](Invocation call) { call.responder.resolve(nullptr); });
  // A small message is written into the script as JSON, after the channel id and the message
  // index.
  EXPECT_EQ(bridge.delivery_script("main", 5, 0, "{\"a\":1}"), "window.__LUMORA_IPC_DELIVER__.deliver(5,0,{\"a\":1})");
  // The text is one character over the limit before dump() adds its two quotes.
  std::string large = json(std::string(framework::bridge_inline_message_limit + 1, 'x')).dump();
  auto script = bridge.delivery_script("main", 5, 1, large);
  // The last argument is the key under which the page fetches the message. The inline message
  // before it used none, so the keys start at 1.
  EXPECT_EQ(script, "window.__LUMORA_IPC_DELIVER__.deliverLarge(5,1,'1')");
  // A recognised score is tens of kilobytes: never script text the engine would keep.
  const std::string score = json({{"musicXml", std::string(40 * 1024, 's')}}).dump();
  EXPECT_EQ(bridge.delivery_script("main", 5, 2, score), "window.__LUMORA_IPC_DELIVER__.deliverLarge(5,2,'2')");

  auto fetch = [&](const std::string& label) {
    auto r = request("");
    // Replaces the command path with that of the first parked message, while the token and the
    // other headers stay valid.
    r.path = std::string(framework::bridge_message_path_prefix) + "1";
    r.webview_label = label;
    std::optional<SchemeResponse> got;
    bridge.handle(std::move(r), [&](SchemeResponse response) { got = std::move(response); });
    return got;
  };
  // This refused fetch comes first on purpose: it must not use up the message, which the right
  // view still gets below.
  EXPECT_EQ(fetch("other")->status, 404);  // only the view it was meant for gets it
  auto got = fetch("main");
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), large);
  EXPECT_EQ(fetch("main")->status, 404);  // fetched once
}

}  // namespace
}  // namespace lumora

// The bridge's decoding of one page request, with the shipped permission table: every request gets
// exactly one answer; only a request with the secret, from a page of the app origin, by POST,
// reaches dispatch; what reaches it is an object of arguments and, for a plug-in command, a key the
// table grants to that caller. Input: a flag byte, then "\n"-separated parts: the path after the
// bridge prefix, the Origin header, the raw-body path and options headers, then the body.
#include <set>

#include "config/build_context.hpp"
#include "framework/bridge.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace lumora::framework;
using lumora::fuzz::check;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const PermissionTable& table() {
  static const PermissionTable t = lumora::config::build_permission_table();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return -1;
  lumora::fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  platform::SchemeRequest request;
  request.method = flags & 0x01 ? "GET" : "POST";
  request.path = std::string(bridge_path_prefix) + input.part();
  request.uri = "app://localhost" + request.path;
  request.webview_label = flags & 0x02 ? "" : (flags & 0x04 ? "other" : "main");
  const bool right_token = !(flags & 0x08);
  request.headers.emplace_back("X-Bridge-Token", right_token ? std::string(token) : std::string(token.substr(1)) + "0");
  auto origin = input.part();
  if (flags & 0x10) request.headers.emplace_back("Origin", origin);
  request.headers.emplace_back("Referer", flags & 0x20 ? origin : "app://localhost/#/history");
  if (flags & 0x40) {
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.headers.emplace_back("X-Bridge-Arg-path", input.part());
    request.headers.emplace_back("X-Bridge-Arg-options", input.part());
  } else {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto body = input.rest();
  request.body.assign(body.begin(), body.end());
  const bool raw = flags & 0x40;
  const auto sent = request;

  int answers = 0;
  int dispatched = 0;
  platform::SchemeResponse answer;
  Bridge bridge(std::string(token), table(), [&](Invocation call) {
    ++dispatched;
    check(right_token && sent.method == "POST" && !sent.webview_label.empty(),
          "a call without the secret, by another method or from no web view was dispatched");
    check(call.args.is_object(), "dispatched arguments are not an object", call.args.dump());
    check(!call.command.empty(), "a call without a command was dispatched");
    check(raw || call.body.empty(), "a JSON call carries a raw body");
    if (call.command.starts_with("plugin:")) {
      Caller caller{.window_label = call.window_label, .webview_label = call.webview_label, .local_origin = true,
                    .origin = "app://localhost"};
      check(authorize(table(), call.command, caller).has_value(), "a command the table refuses was dispatched",
            call.command);
    }
    // Answer some, drop the rest: a dropped call must still get its one answer.
    if (flags & 0x80) call.responder.resolve(call.args);
  }, 1024);
  bridge.handle(request, [&](platform::SchemeResponse response) {
    ++answers;
    answer = std::move(response);
  });

  check(answers == 1, "a request got " + std::to_string(answers) + " answers");
  static const std::set<int> statuses{200, 400, 403, 404, 413, 500};
  check(statuses.contains(answer.status), "unexpected status " + std::to_string(answer.status));
  check(answer.status != 200 || dispatched == 1, "a request that was not dispatched was answered 200");
  if (answer.content_type == "application/json") {
    auto parsed = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    check(!parsed.is_discarded(), "a JSON answer is not JSON");
    check(answer.status == 200 || parsed.is_string(), "an error answer is not a JSON string");
  }
  return 0;
}

#include "framework/bridge.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "framework/assets.hpp"
#include "framework/json_text.hpp"

namespace lumora::framework {

namespace {

using platform::SchemeRequest;
using platform::SchemeResponder;
using platform::SchemeResponse;

constexpr std::string_view channel_prefix = "__CHANNEL__:";

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

const std::string* header(const SchemeRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (iequals(key, name)) return &value;
  return nullptr;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

SchemeResponse json_response(int status, std::string_view json) {
  return {.status = status, .content_type = "application/json", .headers = {{"Cache-Control", "no-store"}},
          .body = bytes_of(json)};
}

SchemeResponse error_response(int status, std::string_view message) {
  return json_response(status, nlohmann::json(std::string(message)).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace));
}

// The response is sent when the Responder answers, or, should a handler drop the call unanswered, when
// the last copy of the Responder goes away: the page never waits forever.
struct AnswerOnce {
  explicit AnswerOnce(SchemeResponder respond) : respond(std::move(respond)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (!answered.exchange(true)) respond(error_response(500, "the command ended without an answer"));
  }
  void send(SchemeResponse response) {
    if (!answered.exchange(true)) respond(std::move(response));
  }
  SchemeResponder respond;
  std::atomic<bool> answered{false};
};

Responder responder_for(const SchemeResponder& respond) {
  auto once = std::make_shared<AnswerOnce>(respond);
  return Responder([once](Responder::Reply reply) {
    if (!reply.ok) return once->send(json_response(400, reply.json));
    if (reply.binary)
      return once->send({.status = 200, .content_type = "application/octet-stream",
                         .headers = {{"Cache-Control", "no-store"}}, .body = std::move(reply.bytes)});
    once->send(json_response(200, reply.json));
  });
}

// The origin part of a URL ("app://localhost/x" -> "app://localhost").
std::string_view origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

Result<nlohmann::json> raw_call_args(const SchemeRequest& request) {
  nlohmann::json args = nlohmann::json::object();
  const auto* path = header(request, std::string(bridge_arg_header_prefix) + "path");
  args["path"] = path ? nlohmann::json(percent_decode_lossy(*path)) : nlohmann::json(nullptr);
  args["options"] = nullptr;
  if (const auto* options = header(request, std::string(bridge_arg_header_prefix) + "options")) {
    auto parsed = nlohmann::json::parse(*options, nullptr, false);
    if (parsed.is_discarded()) return make_error("invalid options of a raw-body call: not JSON");
    args["options"] = std::move(parsed);
  }
  return args;
}

Result<nlohmann::json> json_call_args(const SchemeRequest& request) {
  if (request.body.empty()) return nlohmann::json::object();
  auto parsed = parse_json({reinterpret_cast<const char*>(request.body.data()), request.body.size()});
  if (!parsed) return make_error("invalid arguments: the request body is not valid JSON");
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) return make_error("invalid arguments: expected a JSON object");
  return std::move(*parsed);
}

void collect_channels(const nlohmann::json& value, std::set<std::uint64_t>& into, int depth = 0) {
  if (depth > 64) return;
  if (value.is_string()) {
    if (auto id = parse_channel_reference(value)) into.insert(*id);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_channels(item, into, depth + 1);
  }
}

// Whether the comma-separated list `declared` holds `id`.
bool declared_channel(std::string_view declared, std::uint64_t id) {
  while (!declared.empty()) {
    auto comma = declared.find(',');
    auto item = declared.substr(0, comma);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error == std::errc() && end == item.data() + item.size() && value == id) return true;
    if (comma == std::string_view::npos) break;
    declared.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string make_bridge_token() {
  if (sodium_init() < 0) return {};
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool is_bridge_path(std::string_view path) {
  return path.starts_with(bridge_path_prefix) || path.starts_with(bridge_message_path_prefix);
}

std::optional<std::uint64_t> parse_channel_reference(const nlohmann::json& reference) {
  if (!reference.is_string()) return std::nullopt;
  const auto& text = reference.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(channel_prefix)) return std::nullopt;
  std::uint64_t id = 0;
  const char* first = text.data() + channel_prefix.size();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc() || end != last || first == last || id == 0) return std::nullopt;
  return id;
}

Bridge::Bridge(std::string token, const PermissionTable& table, Dispatch dispatch, std::size_t max_body)
    : token_(std::move(token)), table_(table), dispatch_(std::move(dispatch)), max_body_(max_body) {}

Result<Caller> Bridge::identify(const SchemeRequest& request) const {
  const auto* token = header(request, bridge_token_header);
  if (token_.empty() || !token || token->size() != token_.size() ||
      sodium_memcmp(token->data(), token_.data(), token_.size()) != 0)
    return make_error("bridge call refused: the page is not one of the application's own");
  if (const auto* origin = header(request, "Origin"); origin && *origin != local_page_origin)
    return make_error("bridge call refused: foreign origin " + *origin);
  const auto* referer = header(request, "Referer");
  if (!referer || origin_of(*referer) != local_page_origin)
    return make_error("bridge call refused: the call does not come from a page of " + std::string(local_page_origin));
  if (request.webview_label.empty()) return make_error("bridge call refused: no known web view made the call");
  if (request.method != "POST") return make_error("bridge call refused: method " + request.method);
  return Caller{.window_label = request.webview_label, .webview_label = request.webview_label,
                .local_origin = true, .origin = std::string(local_page_origin)};
}

void Bridge::handle(SchemeRequest request, const SchemeResponder& respond) {
  auto caller = identify(request);
  if (!caller) return respond(error_response(403, caller.error()));

  std::string_view path = request.path;
  if (path.starts_with(bridge_message_path_prefix))
    return serve_message(caller.value(), path.substr(bridge_message_path_prefix.size()), respond);

  auto command = percent_decode_lossy(path.substr(bridge_path_prefix.size()));
  if (command.empty()) return respond(error_response(400, "invalid call: no command named"));
  if (request.body_over_limit || request.body.size() > max_body_)
    return respond(error_response(413, "the call's data exceeds the bridge limit of 512 MB"));

  const auto* type = header(request, "Content-Type");
  bool raw = type && type->starts_with("application/octet-stream");
  auto args = raw ? raw_call_args(request) : json_call_args(request);
  if (!args) return respond(error_response(400, args.error()));
  if (!raw) note_channels(caller->webview_label, args.value(), header(request, bridge_channels_header));

  Invocation call{.command = std::move(command),
                  .args = std::move(args).value(),
                  .body = raw ? std::move(request.body) : std::vector<std::uint8_t>{},
                  .window_label = caller->window_label,
                  .webview_label = caller->webview_label,
                  .scopes = {},
                  .responder = responder_for(respond)};
  if (call.command.starts_with("plugin:")) {
    auto scopes = authorize(table_, call.command, caller.value());
    if (!scopes) return call.responder.reject(scopes.error());
    call.scopes = std::move(scopes).value();
  }
  auto responder = call.responder;
  try {
    dispatch_(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(std::string("the command failed: ") + e.what());
  } catch (...) {
    responder.reject("the command failed");
  }
}

void Bridge::note_channels(const std::string& webview_label, const nlohmann::json& args, const std::string* declared) {
  // An id in the arguments counts only when the page script says that it made that channel.
  if (!declared) return;
  std::set<std::uint64_t> found;
  collect_channels(args, found);
  std::erase_if(found, [&](std::uint64_t id) { return !declared_channel(*declared, id); });
  if (found.empty()) return;
  std::lock_guard lock(mutex_);
  channels_[webview_label].merge(found);
}

bool Bridge::knows_channel(const std::string& webview_label, std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(webview_label);
  return it != channels_.end() && it->second.contains(id);
}

std::string Bridge::delivery_script(const std::string& webview_label, std::uint64_t id, std::int64_t index,
                                    std::string json) {
  std::string head = "window." + std::string(bridge_deliver_global);
  std::string ids = std::to_string(id) + "," + std::to_string(index) + ",";
  if (json.size() <= bridge_inline_message_limit) return head + ".deliver(" + ids + json + ")";
  std::uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    parked_.emplace(ticket, Parked{webview_label, std::move(json)});
  }
  return head + ".deliverLarge(" + ids + "'" + std::to_string(ticket) + "')";
}

void Bridge::serve_message(const Caller& caller, std::string_view ticket, const SchemeResponder& respond) {
  std::uint64_t number = 0;
  std::from_chars(ticket.data(), ticket.data() + ticket.size(), number);
  std::string json;
  {
    std::lock_guard lock(mutex_);
    auto it = parked_.find(number);
    if (it == parked_.end() || it->second.webview_label != caller.webview_label)
      return respond(error_response(404, "no such message"));
    json = std::move(it->second.json);
    parked_.erase(it);
  }
  respond(json_response(200, json));
}

}  // namespace lumora::framework

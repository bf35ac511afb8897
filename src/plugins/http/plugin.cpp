/*
 * Serves a page's HTTP requests in steps tied together by a numeric id. "fetch" hands the parsed
 * request and the call's URL scope to the client and answers with an id. The page passes that id
 * to "fetch_send" for status and headers, to "fetch_read_body" for the bytes, or to a cancel
 * command. The client is the one state kept between calls, so the steps of a request must all
 * reach the same client.
 */
#include <memory>

#include "framework/app.hpp"
#include "plugins/http/client.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace {

using framework::Invocation;

// Answers the call itself when the id is unusable, so a caller that gets nullopt must return
// without a second answer. The sign is tested on the signed value: -1 read straight as unsigned
// would become a huge id.
std::optional<std::uint64_t> rid_arg(std::string_view command, Invocation& call) {
  if (call.args.is_object() && call.args.contains("rid") && call.args["rid"].is_number_integer() && call.args["rid"].get<std::int64_t>() >= 0)
    return call.args["rid"].get<std::uint64_t>();
  call.responder.reject("invalid args `rid` for command `" + std::string(command) + "`: command " +
                        std::string(command) + " missing required key rid");
  return std::nullopt;
}

nlohmann::json head_json(const http::ResponseHead& head, std::uint64_t rid) {
  auto headers = nlohmann::json::array();
  // Pairs in a list, unlike the keys of an object, can carry the same header name twice.
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  return {{"status", head.status}, {"statusText", head.status_text}, {"headers", std::move(headers)},
          {"url", head.url},       {"rid", rid},                      {"responseRid", rid}};
}

class HttpPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "http"; }

  framework::Result<void> initialize(framework::App&, const nlohmann::json*) override {
    client_ = std::make_shared<http::HttpClient>(http::options_from_environment());
    return {};
  }

  // True means the command belongs here, even if it was rejected; false means no answer was given.
  bool invoke(std::string_view command, Invocation& call) override {
    if (!client_) client_ = std::make_shared<http::HttpClient>(http::options_from_environment());
    if (command == "fetch") {
      const auto* config = call.args.is_object() && call.args.contains("clientConfig") ? &call.args["clientConfig"] : nullptr;
      if (!config) {
        call.responder.reject("invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig");
        return true;
      }
      auto request = http::parse_client_config(*config);
      if (!request) {
        call.responder.reject(request.error());
        return true;
      }
      auto rid = client_->prepare(std::move(request).value(), http::UrlScope::from_scopes(call.scopes));
      if (rid) call.responder.resolve(rid.value());
      else call.responder.reject(rid.error());
      return true;
    }
    if (command == "fetch_send") {
      auto rid = rid_arg(command, call);
      if (!rid) return true;
      // The task owns copies of the client pointer, id and responder, because `call` is a
      // reference that may be gone when the task runs.
      framework::run_in_background([client = client_, rid = *rid, responder = call.responder] {
        auto head = client->send(rid);
        if (head) responder.resolve(head_json(head.value(), rid));
        else responder.reject(head.error());
      });
      return true;
    }
    if (command == "fetch_read_body") {
      auto rid = rid_arg(command, call);
      if (!rid) return true;
      auto body = client_->read_body(*rid);
      if (body) call.responder.resolve_bytes(std::move(body).value());
      else call.responder.reject(body.error());
      return true;
    }
    // Both commands answer null without reporting an outcome from the client.
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
      auto rid = rid_arg(command, call);
      if (!rid) return true;
      if (command == "fetch_cancel") client_->cancel(*rid);
      else client_->cancel_body(*rid);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  // Shared with the requests running in the background, which may outlive a call.
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace

std::unique_ptr<framework::Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace lumora::plugins

#pragma once
// The HTTP client behind the page's fetch: a request is prepared (checked against its scope),
// sent (blocking; the plug-in runs it off the main thread), and its body read or dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "plugins/http/scope.hpp"

namespace lumora::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // A PEM file of further trusted authorities, on top of the system store.
  std::optional<std::string> extra_ca_file;
  // Redirects followed per request; each hop must stay inside the scope.
  int max_redirects = 20;
  // Connecting (TCP and TLS), and the whole request with its redirects: a service that accepts and
  // never answers fails the request instead of holding its caller. A request's own connect
  // time-out wins over the first, and stretches the second when it is longer.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

// LUMORA_EXTRA_CA_FILE, else SSL_CERT_FILE, as the extra authority; the time-outs from
// LUMORA_HTTP_CONNECT_TIMEOUT_MS and LUMORA_HTTP_TIMEOUT_MS (positive milliseconds) when set.
[[nodiscard]] ClientOptions options_from_environment();

struct RequestConfig {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
};

// Reads {method, url, headers: [[name, value]...], data: text | [bytes] | null,
// connectTimeout: milliseconds | null}.
[[nodiscard]] framework::Result<RequestConfig> parse_client_config(const nlohmann::json& config);

struct ResponseHead {
  int status = 0;
  std::string status_text;
  HeaderList headers;
  std::string url;  // after redirects
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks the URL against the scope and keeps the request under a new id.
  [[nodiscard]] framework::Result<std::uint64_t> prepare(RequestConfig request, UrlScope scope);
  // Sends a prepared request; blocks until the whole reply is in. The body stays under the same id.
  [[nodiscard]] framework::Result<ResponseHead> send(std::uint64_t rid);
  // Hands over the body of a sent request and forgets the request.
  [[nodiscard]] framework::Result<std::vector<std::uint8_t>> read_body(std::uint64_t rid);
  // Aborts a request that is prepared or on its way; its send fails with "request cancelled".
  void cancel(std::uint64_t rid);
  // Drops a received body.
  void cancel_body(std::uint64_t rid);

  [[nodiscard]] std::size_t pending() const;

 private:
  struct Request;
  [[nodiscard]] std::shared_ptr<Request> find(std::uint64_t rid) const;

  ClientOptions options_;
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
};

}  // namespace lumora::plugins::http

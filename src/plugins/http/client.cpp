#include "plugins/http/client.hpp"

#include <curl/curl.h>

#include "framework/tls.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lumora::plugins::http {

using framework::make_error;
using framework::Result;

namespace {

enum class State { Prepared, Sending, Received };

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

void global_init() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return lower(h.first) == name; });
}

struct Hop {
  ResponseHead head;
  std::vector<std::uint8_t> body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or on a new hop) starts a new header block.
    hop->head.headers.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    hop->head.status_text = second == std::string_view::npos ? "" : std::string(trim(line.substr(second + 1)));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop->head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->body.insert(hop->body.end(), data, data + size * count);
  return size * count;
}

int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

std::optional<std::chrono::milliseconds> milliseconds_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::optional<std::string> url_text(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

struct HttpClient::Request {
  RequestConfig config;
  UrlScope scope;
  State state = State::Prepared;
  std::atomic<bool> cancelled = false;
  std::vector<std::uint8_t> body;
};

ClientOptions options_from_environment() {
  ClientOptions options;
  options.extra_ca_file = framework::extra_ca_file_from_environment();
  if (auto ms = milliseconds_from_environment("LUMORA_HTTP_CONNECT_TIMEOUT_MS")) options.connect_timeout = *ms;
  if (auto ms = milliseconds_from_environment("LUMORA_HTTP_TIMEOUT_MS")) options.total_timeout = *ms;
  return options;
}

Result<RequestConfig> parse_client_config(const nlohmann::json& config) {
  if (!config.is_object()) return make_error("invalid args `clientConfig`: expected an object");
  RequestConfig request;
  if (config.contains("method") && !config["method"].is_null()) {
    if (!config["method"].is_string() || !is_token(config["method"].get<std::string>()))
      return make_error("invalid args `clientConfig`: invalid method");
    request.method = config["method"].get<std::string>();
    // The standard methods are case-insensitive; other tokens travel as given.
    auto up = upper(request.method);
    for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"})
      if (up == known) request.method = up;
  }
  if (!config.contains("url") || !config["url"].is_string())
    return make_error("invalid args `clientConfig`: missing url");
  request.url = config["url"].get<std::string>();
  if (config.contains("headers") && !config["headers"].is_null()) {
    if (!config["headers"].is_array()) return make_error("invalid args `clientConfig`: headers must be a list");
    for (const auto& pair : config["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return make_error("invalid args `clientConfig`: a header is a [name, value] pair of texts");
      auto name = pair[0].get<std::string>();
      auto value = pair[1].get<std::string>();
      // A line break in either would let the page write headers of its own choosing.
      if (!is_token(name)) return make_error("invalid header name: " + name);
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return make_error("invalid header value for " + name);
      request.headers.emplace_back(std::move(name), std::string(trim(value)));
    }
  }
  if (config.contains("data") && !config["data"].is_null()) {
    const auto& data = config["data"];
    if (data.is_string()) {
      request.body = data.get<std::string>();
    } else if (data.is_array()) {
      std::string bytes;
      for (const auto& b : data) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return make_error("invalid args `clientConfig`: data must be text or a list of bytes");
        bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
      }
      request.body = std::move(bytes);
    } else {
      return make_error("invalid args `clientConfig`: data must be text or a list of bytes");
    }
    if (request.method == "GET" || request.method == "HEAD")
      return make_error("request with GET/HEAD method cannot have body");
  }
  if (config.contains("connectTimeout") && !config["connectTimeout"].is_null()) {
    const auto& timeout = config["connectTimeout"];
    if (!timeout.is_number_integer() || timeout.get<std::int64_t>() <= 0)
      return make_error("invalid args `clientConfig`: connectTimeout must be a positive number of milliseconds");
    request.connect_timeout = std::chrono::milliseconds(timeout.get<std::int64_t>());
  }
  return request;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init(); }
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient::Request> HttpClient::find(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  return it == requests_.end() ? nullptr : it->second;
}

std::size_t HttpClient::pending() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

Result<std::uint64_t> HttpClient::prepare(RequestConfig config, UrlScope scope) {
  ParsedUrl parsed;
  if (!parse_url(config.url, parsed) || !scope.allows(parsed)) return make_error(scope_error(config.url));
  auto request = std::make_shared<Request>();
  request->config = std::move(config);
  request->scope = std::move(scope);
  std::lock_guard lock(mutex_);
  auto rid = next_rid_++;
  requests_.emplace(rid, std::move(request));
  return rid;
}

Result<ResponseHead> HttpClient::send(std::uint64_t rid) {
  auto request = find(rid);
  if (!request) return make_error("invalid request id: " + std::to_string(rid));
  {
    std::lock_guard lock(mutex_);
    if (request->state != State::Prepared) return make_error("request already sent: " + std::to_string(rid));
    request->state = State::Sending;
  }
  auto fail = [&](std::string message) -> Result<ResponseHead> {
    std::lock_guard lock(mutex_);
    requests_.erase(rid);
    return make_error(std::move(message));
  };

  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request->config.url.c_str(), 0) != CURLUE_OK)
    return fail(scope_error(request->config.url));
  std::string method = request->config.method;
  std::optional<std::string> body = request->config.body;
  HeaderList headers = request->config.headers;
  const auto& own_connect_timeout = request->config.connect_timeout;
  const auto connect_timeout = own_connect_timeout.value_or(options_.connect_timeout);
  const auto total_timeout = std::max(options_.total_timeout, own_connect_timeout.value_or(options_.total_timeout));
  const auto deadline = std::chrono::steady_clock::now() + total_timeout;

  for (int hops = 0;; ++hops) {
    // The scope is checked on the very parse the request is sent with.
    ParsedUrl parsed;
    if (!read_url(url.get(), parsed) || !request->scope.allows(parsed))
      return fail(scope_error(url_text(url.get()).value_or(request->config.url)));
    if (request->cancelled) return fail("request cancelled");
    // What is left of the request's time, for this hop; libcurl reads 0 as "no limit".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Timeout was reached: the request took longer than its time-out");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("failed to create an HTTP request");
    CURL* e = easy.get();
    Hop hop;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect_timeout, left).count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &request->cancelled);
    if (options_.extra_ca_file) framework::trust_extra_ca(e, *options_.extra_ca_file);

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add_header = [&](const std::string& line) {
      list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    // "Name;" sends a header with an empty value; "Name: " would make libcurl drop it.
    for (const auto& [name, value] : headers) add_header(value.empty() ? name + ";" : name + ": " + value);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body || method == "POST" || method == "PUT" || method == "PATCH") {
        const std::string& data = body ? *body : std::string();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
        // libcurl would otherwise add a form content type and an Expect header of its own.
        if (!has_header(headers, "content-type")) add_header("Content-Type:");
        if (!has_header(headers, "expect")) add_header("Expect:");
      }
    }
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    CURLcode code = curl_easy_perform(e);
    if (code == CURLE_ABORTED_BY_CALLBACK || request->cancelled) return fail("request cancelled");
    if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)) + (*error_text ? std::string(": ") + error_text : ""));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    bool redirect = location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!redirect) {
      hop.head.status = static_cast<int>(status);
      hop.head.url = url_text(url.get()).value_or(request->config.url);
      std::lock_guard lock(mutex_);
      request->body = std::move(hop.body);
      request->state = State::Received;
      return std::move(hop.head);
    }
    if (hops >= options_.max_redirects) return fail("too many redirects");
    std::string next(location);
    if (curl_url_set(url.get(), CURLUPART_URL, next.c_str(), 0) != CURLUE_OK) return fail(scope_error(next));
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        auto name = lower(h.first);
        return name == "content-type" || name == "content-length" || name == "content-encoding" ||
               name == "content-language" || name == "content-location";
      });
    }
  }
}

Result<std::vector<std::uint8_t>> HttpClient::read_body(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end() || it->second->state != State::Received)
    return make_error("invalid response id: " + std::to_string(rid));
  auto body = std::move(it->second->body);
  requests_.erase(it);
  return body;
}

void HttpClient::cancel(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) return;
  it->second->cancelled = true;
  // A request on its way is removed by its own send when libcurl stops.
  if (it->second->state != State::Sending) requests_.erase(it);
}

void HttpClient::cancel_body(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  if (it != requests_.end() && it->second->state == State::Received) requests_.erase(it);
}

}  // namespace lumora::plugins::http

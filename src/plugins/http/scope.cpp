/*
 * Decides whether a URL lies within the scope of an HTTP command. Scope entries and requested URLs
 * go through the same libcurl parse into scheme, host, port and path, so both sides are compared
 * in the same form. from_scopes merges the entries of several scopes, from_entries turns them into
 * patterns, and allows() tests a URL against the deny patterns before the allow patterns.
 */
#include "plugins/http/scope.hpp"

#include "framework/path_scope.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace lumora::plugins::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// libcurl hands out an allocated copy, which CurlText frees on both return paths. An absent part
// is reported as an error code and becomes nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  CurlText value;
  if (curl_url_get(url, which, &value.text, flags) != CURLUE_OK || !value.text) return std::nullopt;
  return std::string(value.text);
}

std::optional<UrlPattern> parse_pattern(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return std::nullopt;
  ParsedUrl parsed;
  if (!parse_url(entry["url"].get<std::string>(), parsed) || parsed.has_userinfo) return std::nullopt;
  return UrlPattern{.scheme = parsed.scheme, .host = parsed.host, .port = parsed.port, .path = parsed.path};
}

bool matches(const UrlPattern& pattern, const ParsedUrl& url) {
  return pattern.scheme == url.scheme && pattern.host == url.host && pattern.port == url.port &&
         framework::path_glob_match(pattern.path, url.path);
}

}  // namespace

bool parse_url(std::string_view text, ParsedUrl& out) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  // Only absolute URLs: no scheme guessing, no default scheme.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return false;
  return read_url(url.get(), out);
}

// `out` is written only when all four parts were read. CURLU_DEFAULT_PORT fills in a missing port,
// so an https URL without one yields "443" and equals a pattern that spells it out.
bool read_url(CURLU* url, ParsedUrl& out) {
  auto scheme = part(url, CURLUPART_SCHEME);
  auto host = part(url, CURLUPART_HOST);
  auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(url, CURLUPART_PATH);
  if (!scheme || !host || !port || !path) return false;
  out = ParsedUrl{.scheme = *scheme,
                  .host = *host,
                  .port = *port,
                  .path = *path,
                  .has_userinfo = part(url, CURLUPART_USER).has_value() ||
                                  part(url, CURLUPART_PASSWORD).has_value() ||
                                  part(url, CURLUPART_OPTIONS).has_value()};
  return true;
}


// Dropping a broken allow entry can only narrow the scope, but dropping a broken deny entry would
// widen it, hence deny_all_.
UrlScope UrlScope::from_entries(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny) {
  UrlScope scope;
  for (const auto& entry : allow)
    if (auto pattern = parse_pattern(entry)) scope.allow_.push_back(std::move(*pattern));
  for (const auto& entry : deny) {
    if (auto pattern = parse_pattern(entry)) scope.deny_.push_back(std::move(*pattern));
    else scope.deny_all_ = true;
  }
  return scope;
}

// The lists are joined before matching, so a deny from one scope also overrides an allow from
// another.
UrlScope UrlScope::from_scopes(const std::vector<const framework::CommandScope*>& scopes) {
  std::vector<nlohmann::json> allow, deny;
  for (const auto* scope : scopes) {
    if (!scope) continue;
    allow.insert(allow.end(), scope->allow.begin(), scope->allow.end());
    deny.insert(deny.end(), scope->deny.begin(), scope->deny.end());
  }
  return from_entries(allow, deny);
}

bool UrlScope::allows(const ParsedUrl& url) const {
  if (url.has_userinfo || deny_all_) return false;
  for (const auto& pattern : deny_)
    if (matches(pattern, url)) return false;
  for (const auto& pattern : allow_)
    if (matches(pattern, url)) return true;
  return false;
}

bool UrlScope::allows(std::string_view url) const {
  ParsedUrl parsed;
  return parse_url(url, parsed) && allows(parsed);
}

std::string scope_error(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

}  // namespace lumora::plugins::http

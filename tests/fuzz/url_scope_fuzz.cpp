// The HTTP plug-in's URL scope: a URL it accepts re-parses, in libcurl's own normalised form too,
// to the allowed origin with no user info, and is accepted again in that form. Input: a URL.
#include <curl/curl.h>

#include <memory>

#include "fuzz_support.hpp"
#include "plugins/http/scope.hpp"

namespace {

using lumora::plugins::http::ParsedUrl;
using lumora::plugins::http::UrlScope;

const UrlScope& scope() {
  static const UrlScope s = UrlScope::from_entries(
      {{{"url", "https://127.0.0.1:47631/**"}}, {{"url", "https://updates.example.com/api/*/latest"}}},
      {{{"url", "https://127.0.0.1:47631/private/**"}}});
  return s;
}

bool allowed_origin(const ParsedUrl& url) {
  if (url.scheme != "https" || url.has_userinfo) return false;
  return (url.host == "127.0.0.1" && url.port == "47631") || (url.host == "updates.example.com" && url.port == "443");
}

// The URL as libcurl writes it back after parsing it.
std::optional<std::string> curl_normal_form(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return -1;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return -1;
  if (!scope().allows(text)) return 0;

  ParsedUrl parsed;
  lumora::fuzz::check(lumora::plugins::http::parse_url(text, parsed), "an accepted URL does not parse", text);
  lumora::fuzz::check(allowed_origin(parsed), "an accepted URL has another origin", text);
  lumora::fuzz::check(!parsed.path.starts_with("/private/") || parsed.host != "127.0.0.1",
                      "an accepted URL lies in the denied path", text);

  auto normal = curl_normal_form(text);
  lumora::fuzz::check(normal.has_value(), "an accepted URL has no normal form", text);
  ParsedUrl again;
  lumora::fuzz::check(lumora::plugins::http::parse_url(*normal, again) && allowed_origin(again),
                      "an accepted URL re-parses to another origin", text + "\n" + *normal);
  lumora::fuzz::check(scope().allows(*normal), "an accepted URL is refused in its normal form", text + "\n" + *normal);
  return 0;
}

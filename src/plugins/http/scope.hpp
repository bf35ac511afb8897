#pragma once
// The URL scope of the HTTP commands: allow entries {"url": "<scheme>://<host>[:port]<path glob>"},
// where deny wins. Scheme, host and port must match exactly; URLs with user info never match.
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "framework/acl.hpp"

namespace lumora::plugins::http {

struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;  // always explicit: the scheme's default when the pattern gives none
  std::string path;  // glob: "**" any text, "*" any text without "/"
};

// A URL as libcurl's parser reads it; the request is later sent from the same parse.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  bool has_userinfo = false;
};

[[nodiscard]] bool parse_url(std::string_view text, ParsedUrl& out);
// Reads the parts of a URL libcurl has already parsed (the handle a request is then sent with).
[[nodiscard]] bool read_url(CURLU* url, ParsedUrl& out);

class UrlScope {
 public:
  UrlScope() = default;
  // Entries that are not {"url": <text>} or do not parse are skipped; an unparsable deny denies all.
  [[nodiscard]] static UrlScope from_entries(const std::vector<nlohmann::json>& allow,
                                             const std::vector<nlohmann::json>& deny);
  [[nodiscard]] static UrlScope from_scopes(const std::vector<const framework::CommandScope*>& scopes);

  [[nodiscard]] bool allows(const ParsedUrl& url) const;
  [[nodiscard]] bool allows(std::string_view url) const;

 private:
  std::vector<UrlPattern> allow_;
  std::vector<UrlPattern> deny_;
  bool deny_all_ = false;
};

[[nodiscard]] std::string scope_error(std::string_view url);

}  // namespace lumora::plugins::http

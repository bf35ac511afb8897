#pragma once
// Content-security policy: the configured text, read as directives, and the text sent with an HTML
// page, whose script-src also admits the embedded scripts by hash.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::framework {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Directives in the order they were written. Reading splits on ";" and ASCII whitespace; empty
// directives are dropped, nothing else is interpreted.
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  [[nodiscard]] static ContentSecurityPolicy parse(std::string_view text);

  // Directive names compare case-insensitively.
  [[nodiscard]] CspDirective* find(std::string_view name);
  [[nodiscard]] const CspDirective* find(std::string_view name) const;

  // Appends `source` to the directive unless it is already there; adds the directive at the end
  // when the policy has none of that name.
  void add_source(std::string_view directive, std::string_view source);

  // "name src src; name src ...".
  [[nodiscard]] std::string to_string() const;
};

// The policy sent with an HTML page: the configured one with "'self'" and then the hashes added to
// script-src. Style sources stay as configured: the pages carry neither style hashes nor nonces.
[[nodiscard]] std::string page_policy(std::string_view configured,
                                      std::span<const std::string> script_hashes);

// "'sha256-<Base64 of the SHA-256 digest>'": a hash source for these exact bytes.
[[nodiscard]] std::string csp_hash_source(std::span<const unsigned char> bytes);
[[nodiscard]] std::string csp_hash_source(std::string_view text);

// Hash sources of the inline <script> elements (those without a src attribute) of an HTML
// document, in document order. Scripts inside comments do not count.
[[nodiscard]] std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace lumora::framework

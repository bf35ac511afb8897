/*
 * Reads a configured content-security policy into directives, adds script sources to it and writes
 * it back as one line of text. It also scans an HTML page for inline scripts and turns the bytes
 * of each into a hash source. The two halves meet in page_policy, which takes such hashes as plain
 * strings and puts them in script-src. The scanner follows only as much HTML as it needs to find
 * where a script's text starts and ends. Nothing is kept between calls.
 */
#include "framework/csp.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace lumora::framework {
namespace {

// The ASCII whitespace of HTML. Unlike std::isspace it ignores the locale and leaves out the
// vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first, because std::equal reads as many characters from `b` as `a`
// has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Needs at <= text.size(): the subtraction is unsigned and would wrap round otherwise.
bool starts_with_icase(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && iequals(text.substr(at, prefix.size()), prefix);
}

// Adding to `i` instead of subtracting from the text size keeps a needle longer than the text from
// wrapping; the result is then npos.
std::size_t find_icase(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (starts_with_icase(text, i, needle)) return i;
  }
  return std::string_view::npos;
}

// The words are views into `text`, so its characters must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Reads the attributes of a start tag from `pos` (just after the tag name) up to its ">".
// Returns the position after ">" (or the end of the text) and whether a src attribute was seen.
std::size_t read_start_tag(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  // Each round takes one attribute: its name, then an optional "=" and value.
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/') {
      ++pos;
    }
    // Compares the whole name, so "data-src" does not count, nor does "src" inside a value.
    if (iequals(html.substr(name_start, pos - name_start), "src")) has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    // An attribute without a value, such as "async", ends here, and the character just reached is
    // read again by the next round.
    if (pos >= html.size() || html[pos] != '=') continue;
    ++pos;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    // A quoted value is skipped up to its matching quote, so that a ">" inside it does not end the
    // tag.
    if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
      std::size_t close = html.find(html[pos], pos + 1);
      pos = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
    }
  }
  return html.size();
}

}  // namespace

// "default-src 'self'; ; img-src *" gives two directives, as the blank one has no words. Repeated
// names are kept as separate entries, and find returns the first.
ContentSecurityPolicy ContentSecurityPolicy::parse(std::string_view text) {
  ContentSecurityPolicy policy;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::vector<std::string_view> words = split_words(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (words.empty()) continue;
    CspDirective directive{std::string(words.front()), {}};
    for (std::size_t i = 1; i < words.size(); ++i) directive.sources.emplace_back(words[i]);
    policy.directives.push_back(std::move(directive));
  }
  return policy;
}

// The pointer leads into the vector, so adding or removing a directive can invalidate it.
CspDirective* ContentSecurityPolicy::find(std::string_view name) {
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const CspDirective& d) { return iequals(d.name, name); });
  return it == directives.end() ? nullptr : &*it;
}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  // The cast is sound because the other overload changes nothing, and the result becomes const
  // again on return.
  return const_cast<ContentSecurityPolicy*>(this)->find(name);
}

void ContentSecurityPolicy::add_source(std::string_view directive, std::string_view source) {
  CspDirective* target = find(directive);
  if (target == nullptr) {
    directives.push_back(CspDirective{std::string(directive), {}});
    // Taken after the push, which may have moved the elements.
    target = &directives.back();
  }
  // Sources are compared exactly, unlike directive names: Base64 hashes differ by letter case.
  if (std::find(target->sources.begin(), target->sources.end(), source) == target->sources.end()) {
    target->sources.emplace_back(source);
  }
}

std::string ContentSecurityPolicy::to_string() const {
  std::string text;
  for (const CspDirective& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const std::string& source : directive.sources) {
      text += ' ';
      text += source;
    }
  }
  return text;
}

// "default-src 'self'" with one hash H gives "default-src 'self'; script-src 'self' H". Browsers
// consult default-src for scripts only when script-src is absent, so a script-src created here
// stands on its own.
std::string page_policy(std::string_view configured, std::span<const std::string> script_hashes) {
  ContentSecurityPolicy policy = ContentSecurityPolicy::parse(configured);
  policy.add_source("script-src", "'self'");
  for (const std::string& hash : script_hashes) policy.add_source("script-src", hash);
  return policy.to_string();
}

std::string csp_hash_source(std::span<const unsigned char> bytes) {
  // Idempotent and thread-safe; picks the fastest hash implementation for this CPU.
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  constexpr std::size_t encoded_len =
      sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL);
  // The 32-byte digest takes 44 Base64 characters with padding. The encoded length also counts the
  // terminating zero, which the string built from data() below relies on.
  std::array<char, encoded_len> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(encoded.data()) + "'";
}

std::string csp_hash_source(std::string_view text) {
  return csp_hash_source(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Goes from one "<" to the next. "<SCRIPT>x</script>" has its body from 8 to 9, so just "x" is
// hashed.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", pos + 4);
      // A comment that is never closed hides the rest of the page.
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    constexpr std::string_view open = "<script";
    std::size_t after_name = pos + open.size();
    // The name must end right here, so that "<scripts>" is not taken for a script.
    if (!starts_with_icase(html, pos, open) || after_name >= html.size() ||
        !(is_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
      ++pos;
      continue;
    }
    bool has_src = false;
    std::size_t body = read_start_tag(html, after_name, has_src);
    std::size_t close = find_icase(html, body, "</script");
    std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    // The bytes are hashed untouched, line breaks and indentation included, because the browser
    // hashes the same text and one changed byte would stop the match.
    if (!has_src) hashes.push_back(csp_hash_source(html.substr(body, body_end - body)));
    // Continues at the closing tag, so markup inside the script's text is never scanned as tags.
    pos = body_end;
  }
  return hashes;
}

}  // namespace lumora::framework

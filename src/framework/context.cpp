#include "framework/context.hpp"

#include <charconv>
#include <memory>
#include <tuple>

#include <curl/curl.h>

namespace lumora::framework {

const nlohmann::json* ApplicationConfig::plugin_config(std::string_view name) const {
  for (const auto& [plugin, value] : plugins)
    if (plugin == name) return &value;
  return nullptr;
}

std::string SemVer::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

namespace {

bool parse_number(std::string_view part, unsigned& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc{} && end == part.data() + part.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto ident = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return false;
    for (char c : ident)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Pre-release identifiers compare numerically when both are numbers, else as text.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is newer than any of its pre-releases
  if (b.empty()) return -1;
  while (!a.empty() && !b.empty()) {
    auto da = a.find('.'), db = b.find('.');
    auto ia = a.substr(0, da), ib = b.substr(0, db);
    unsigned na = 0, nb = 0;
    bool num_a = parse_number(ia, na), num_b = parse_number(ib, nb);
    if (num_a && num_b && na != nb) return na < nb ? -1 : 1;
    if (num_a != num_b) return num_a ? -1 : 1;
    if (!num_a && ia != ib) return ia < ib ? -1 : 1;
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
  return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

}  // namespace

bool operator<(const SemVer& a, const SemVer& b) {
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch))
    return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
  return compare_pre_release(a.pre_release, b.pre_release) < 0;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  UrlParts parts{.scheme = part(CURLUPART_SCHEME), .host = part(CURLUPART_HOST), .port = 0,
                 .path = part(CURLUPART_PATH)};
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), parts.port);
  return parts;
}

}  // namespace lumora::framework

#pragma once
// Shared by the harnesses: a property that fails ends the run with a report, which libFuzzer keeps
// as a finding; and a reader that cuts one input into the parts a harness needs.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lumora::fuzz {

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// UTF-8 validity as the page needs it. glib's check refuses NUL, which is a valid character here.
inline bool valid_utf8(std::string bytes) {
  std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  [[nodiscard]] std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `separator` (dropped), or everything left.
  [[nodiscard]] std::string part(char separator = '\n') {
    auto end = rest_.find(separator);
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  [[nodiscard]] std::string rest() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }
  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace lumora::fuzz

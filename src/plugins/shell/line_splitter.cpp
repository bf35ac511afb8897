/*
 * Turns a child's output into events, passing raw chunks through untouched and holding text back
 * until a line is complete, so that a character split between two chunks is whole again before its
 * UTF-8 is checked.
 */
#include "plugins/shell/line_splitter.hpp"

#include <glib.h>

#include <string_view>

namespace lumora::plugins::shell {

std::string valid_utf8(std::string text) {
  // glib counts NUL as invalid, but it is a character like any other: mend the text between NULs.
  if (text.find('\0') == std::string::npos &&
      g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return text;
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  for (;;) {
    auto nul = rest.find('\0');
    auto piece = rest.substr(0, nul);
    if (g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
      out += piece;
    } else {
      gchar* fixed = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
      out += fixed;
      g_free(fixed);
    }
    if (nul == std::string_view::npos) return out;
    out += '\0';
    rest.remove_prefix(nul + 1);
  }
}

void LineSplitter::feed(const char* data, std::size_t size, const EventSink& sink) {
  if (raw_) {
    sink({kind_, std::string(data, size), {}, {}});
    return;
  }
  // What was kept from earlier chunks holds no line end, so the search starts at the new bytes.
  // With "ab" kept, the chunk "c\nd" sends "abc\n" and keeps "d".
  std::size_t scan_from = buffer_.size();
  buffer_.append(data, size);
  std::size_t start = 0;
  for (;;) {
    auto nl = buffer_.find('\n', scan_from);
    if (nl == std::string::npos) break;
    sink({kind_, valid_utf8(buffer_.substr(start, nl + 1 - start)), {}, {}});
    start = nl + 1;
    scan_from = start;
  }
  if (start > 0) buffer_.erase(0, start);
}

void LineSplitter::finish(const EventSink& sink) {
  // An empty rest sends nothing, so output ending in a line end gets no extra event.
  if (!buffer_.empty()) sink({kind_, valid_utf8(std::move(buffer_)), {}, {}});
  buffer_.clear();
}

}  // namespace lumora::plugins::shell

#pragma once
// How a child's output stream becomes events: whole lines (text mode) or chunks as read (raw mode).
#include <cstddef>
#include <string>

#include "plugins/shell/process.hpp"

namespace lumora::plugins::shell {

// Output text must reach the page as valid UTF-8: invalid sequences become U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string text);

// Splits one stream into lines that keep their line ends; no limit on a line's length. A line is
// complete at its "\n" whatever the chunks it arrived in.
class LineSplitter {
 public:
  LineSplitter(ProcessEvent::Kind kind, bool raw) : kind_(kind), raw_(raw) {}

  void feed(const char* data, std::size_t size, const EventSink& sink);
  // The rest of a stream that ended without a line end.
  void finish(const EventSink& sink);

 private:
  ProcessEvent::Kind kind_;
  bool raw_;
  std::string buffer_;
};

}  // namespace lumora::plugins::shell

// The shell plug-in's line reader: however the stream is cut into reads, the same lines come out;
// each ends at its first "\n" (the last may lack one), each is valid UTF-8, and together they are
// the stream itself whenever it is valid UTF-8. Raw mode gives the bytes back unchanged. Input: a
// byte of read sizes seed, then the stream.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "plugins/shell/line_splitter.hpp"

namespace {

using lumora::fuzz::check;
using namespace lumora::plugins::shell;

std::vector<std::string> split(std::string_view stream, bool raw, std::uint8_t cut_seed) {
  std::vector<std::string> out;
  EventSink sink = [&](ProcessEvent event) {
    check(event.kind == ProcessEvent::Kind::Stdout, "an event of another kind");
    out.push_back(std::move(event.data));
  };
  LineSplitter splitter(ProcessEvent::Kind::Stdout, raw);
  std::size_t at = 0, step = cut_seed;
  while (at < stream.size()) {
    std::size_t n = cut_seed == 0 ? stream.size() : std::min<std::size_t>(stream.size() - at, 1 + step % 7);
    splitter.feed(stream.data() + at, n, sink);
    at += n;
    step = step * 31 + 17;
  }
  splitter.finish(sink);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return -1;
  const std::uint8_t cut_seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = split(stream, false, 0);
  check(split(stream, false, cut_seed) == whole, "the lines depend on how the stream was cut");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto& line = whole[i];
    check(!line.empty(), "an empty line event");
    auto nl = line.find('\n');
    check(nl == line.size() - 1 || (nl == std::string::npos && i + 1 == whole.size()),
          "a line does not end at its first line end", line);
    check(lumora::fuzz::valid_utf8(line), "a line is not valid UTF-8", line);
  }
  std::string bytes(stream);
  if (lumora::fuzz::valid_utf8(bytes)) check(joined(whole) == bytes, "valid text comes out changed");
  check(joined(split(stream, true, cut_seed)) == bytes, "raw mode changes the bytes");
  return 0;
}

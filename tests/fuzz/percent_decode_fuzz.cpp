// Percent-decoding of request paths against a reference decoder: the output is always valid
// UTF-8, and equals the decoded bytes exactly whenever those are valid UTF-8. Input: the text.

#include "framework/assets.hpp"
#include "fuzz_support.hpp"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; anything else stays as written.
std::string reference_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = lumora::framework::percent_decode_lossy(text);
  const std::string reference = reference_decode(text);
  lumora::fuzz::check(lumora::fuzz::valid_utf8(decoded), "the decoded text is not valid UTF-8", std::string(text));
  if (lumora::fuzz::valid_utf8(reference))
    lumora::fuzz::check(decoded == reference, "valid UTF-8 decodes differently from the reference",
                        std::string(text) + "\n" + decoded + "\n" + reference);
  else
    lumora::fuzz::check(decoded.find("\xEF\xBF\xBD") != std::string::npos, "invalid UTF-8 left no replacement mark",
                        std::string(text));
  return 0;
}

// The permission table's label glob against a reference matcher: "*" any run, "?" one character.
// Input: pattern, "\n", text.
#include <vector>

#include "framework/acl.hpp"
#include "fuzz_support.hpp"

namespace {

// Dynamic programming over (pattern position, text position): plainly correct, quadratic.
bool reference_match(std::string_view pattern, std::string_view text) {
  std::vector<std::vector<char>> m(pattern.size() + 1, std::vector<char>(text.size() + 1, 0));
  m[pattern.size()][text.size()] = 1;
  for (std::size_t p = pattern.size(); p-- > 0;)
    for (std::size_t t = text.size() + 1; t-- > 0;) {
      if (pattern[p] == '*') m[p][t] = m[p + 1][t] || (t < text.size() && m[p][t + 1]);
      else m[p][t] = t < text.size() && (pattern[p] == '?' || pattern[p] == text[t]) && m[p + 1][t + 1];
    }
  return m[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return -1;
  lumora::fuzz::Input input(data, size);
  auto pattern = input.part();
  auto text = input.rest();
  bool expected = reference_match(pattern, text);
  lumora::fuzz::check(lumora::framework::label_glob_match(pattern, text) == expected,
                      expected ? "label glob misses a match" : "label glob matches what it should not",
                      pattern + "\n" + text);
  return 0;
}

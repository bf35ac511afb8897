// The path glob against a reference matcher: "**" any run across folders, "*" any run within one
// folder name, "?" one character but "/". Input: pattern, "\n", path.
#include <algorithm>
#include <vector>

#include "framework/path_scope.hpp"
#include "fuzz_support.hpp"

namespace {

enum class Token { AnyDeep, AnyFlat, One, Literal };
struct Piece {
  Token token;
  char literal;
};

std::vector<Piece> tokens(std::string_view pattern) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "**") out.push_back({Token::AnyDeep, 0}), ++i;
    else if (pattern[i] == '*') out.push_back({Token::AnyFlat, 0});
    else if (pattern[i] == '?') out.push_back({Token::One, 0});
    else out.push_back({Token::Literal, pattern[i]});
  }
  return out;
}

bool reference_match(std::string_view pattern, std::string_view path) {
  auto pieces = tokens(pattern);
  const std::size_t n = pieces.size(), len = path.size();
  std::vector<std::vector<char>> m(n + 1, std::vector<char>(len + 1, 0));
  m[n][len] = 1;
  for (std::size_t p = n; p-- > 0;)
    for (std::size_t t = len + 1; t-- > 0;) {
      const bool more = t < len;
      switch (pieces[p].token) {
        case Token::AnyDeep: m[p][t] = m[p + 1][t] || (more && m[p][t + 1]); break;
        case Token::AnyFlat: m[p][t] = m[p + 1][t] || (more && path[t] != '/' && m[p][t + 1]); break;
        case Token::One: m[p][t] = more && path[t] != '/' && m[p + 1][t + 1]; break;
        case Token::Literal: m[p][t] = more && path[t] == pieces[p].literal && m[p + 1][t + 1]; break;
      }
    }
  return m[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumora::fuzz::Input input(data, size);
  auto pattern = input.part();
  auto path = input.rest();
  // The matcher backtracks once per star, which is fine for the configuration's patterns (one
  // "/**" each) but exponential in the number of stars: keep patterns to a few.
  if (pattern.size() > 32 || path.size() > 64 || std::count(pattern.begin(), pattern.end(), '*') > 4) return -1;
  bool expected = reference_match(pattern, path);
  lumora::fuzz::check(lumora::framework::path_glob_match(pattern, path) == expected,
                      expected ? "path glob misses a match" : "path glob matches what it should not",
                      pattern + "\n" + path);
  return 0;
}

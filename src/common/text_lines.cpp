/*
 * Cuts a line into views of the caller's text, in alternating scans over whitespace and token
 * bytes; the returning overload delegates to the buffer-filling one.
 */
#include "common/text_lines.hpp"

namespace qv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  split_whitespace(line, tokens);
  return tokens;
}

void split_whitespace(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) {
      ++i;
    }
    // After trailing whitespace start equals i, and no token is added.
    if (i > start) {
      tokens.push_back(line.substr(start, i - start));
    }
  }
}

}  // namespace qv

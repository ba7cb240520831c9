#include "platform/windows_command_line.hpp"

#include <cstddef>

namespace qv::platform {
namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Backslashes are literal except in a run that ends at a double quote, where each pair
// stands for one backslash and an odd one escapes the quote; the closing quote we add
// counts as such a quote too.
void append_quoted_argument(std::string& out, std::string_view arg) {
  if (!needs_quotes(arg)) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
}

}  // namespace

std::optional<std::string> windows_command_line(std::string_view program, std::span<const std::string> args) {
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    out.append("\"").append(program).append("\"");
  } else {
    out.append(program);
  }
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos)
      return std::nullopt;
    out.push_back(' ');
    append_quoted_argument(out, arg);
  }
  return out;
}

}  // namespace qv::platform

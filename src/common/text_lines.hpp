#pragma once
// Lines and whitespace tokens of an outside program's output, as every parser of such output reads them.

#include <string_view>
#include <vector>

namespace qv {

// Calls `f` with each line: lines end at a line feed, a carriage return before it is dropped, and a last
// line without a line feed counts too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    f(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

// The pieces between runs of whitespace (space, tab, CR, LF, VT, FF), empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view line);
// The same into `tokens` (cleared first), so a reader of many lines reuses one buffer.
void split_whitespace(std::string_view line, std::vector<std::string_view>& tokens);

}  // namespace qv

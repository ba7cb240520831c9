/*
 * Prepares text for a single-quoted PowerShell string in one pass over its bytes, copying what
 * needs no doubling; the caller adds the surrounding quotes.
 */
#include "common/powershell_quote.hpp"

namespace qv {

std::string escape_single_quoted(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\'') {
      escaped.append("''");
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    const std::string_view rest = value.substr(i);
    if (rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(rest[2]) >= 0x98 &&
        static_cast<unsigned char>(rest[2]) <= 0x9B) {
      escaped.append(rest.substr(0, 3)).append(rest.substr(0, 3));
      // The loop's own increment steps past the third byte.
      i += 2;
      continue;
    }
    escaped.push_back(value[i]);
  }
  return escaped;
}

}  // namespace qv

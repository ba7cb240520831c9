/*
 * Renders paths for messages, as escaped quoted text or as plain UTF-8.
 */
#include "common/quote.hpp"

namespace qv {

std::string quoted_path(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // u8string yields char8_t in C++20, so a char string needs this copy.
  return std::string(text.begin(), text.end());
}

}  // namespace qv

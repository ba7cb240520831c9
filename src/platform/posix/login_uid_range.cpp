#include "platform/posix/login_uid_range.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "common/text_lines.hpp"

namespace qv::platform::posix {
namespace {

void read_uid(std::string_view text, uid_t& uid) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && value <= std::numeric_limits<uid_t>::max()) {
    uid = static_cast<uid_t>(value);
  }
}

}  // namespace

LoginUidRange parse_login_uid_range(std::string_view login_defs) {
  LoginUidRange range;
  std::vector<std::string_view> tokens;
  for_each_line(login_defs, [&](std::string_view line) {
    split_whitespace(line.substr(0, line.find('#')), tokens);
    if (tokens.size() != 2) {
      return;
    }
    if (tokens[0] == "UID_MIN") {
      read_uid(tokens[1], range.first);
    } else if (tokens[0] == "UID_MAX") {
      read_uid(tokens[1], range.last);
    }
  });
  return range;
}

LoginUidRange read_login_uid_range(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return parse_login_uid_range(text.str());
}

}  // namespace qv::platform::posix

#pragma once
// The player's saved choices, the contents of games.json.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::desktop {

struct Choices {
  std::vector<std::string> accepted;
  std::vector<std::string> ignored;
  std::vector<std::string> disabled;
  bool smart_bypass_enabled = true;
  bool operator==(const Choices&) const = default;
};

// An object with the four keys in any order (unknown keys skipped, missing ones defaulted, a key given
// twice refused), or an array of up to four elements in key order; only whitespace may follow. The error
// is a description of what is wrong.
Result<Choices, std::string> parse_choices(std::string_view text);

// Pretty JSON, two spaces per level, keys in declared order, no line break at the end.
std::string write_choices(const Choices& choices);

}  // namespace qv::desktop

#pragma once
// Small text helpers shared by the parsers of environment variables, outside programs and records.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// Splits on every separator; empty pieces are kept so callers decide what an empty item means.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace qv

#pragma once
// Small text helpers shared by the parsers of environment variables, outside programs and records.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// ASCII letters alike in either case, every other byte as it is: for names the protocols and programs
// spell in ASCII (HTTP header names, DNS names, fixed tokens of program output), where no Unicode folding
// applies.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool equals_ignoring_ascii_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Splits on every separator; empty pieces are kept so callers decide what an empty item means.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace qv

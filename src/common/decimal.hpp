#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// An unsigned decimal number as outside programs print it: one optional leading '+', then only ASCII digits,
// at most `max`. Empty text, a sign alone, a '-' or anything else gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace qv

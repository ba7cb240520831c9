#pragma once
// Full Unicode case mappings of UTF-8 text (one code point may become several: "ß" upper-cases to "SS",
// "İ" lower-cases to "i" and a combining dot). Conditional mappings (final sigma, Turkish and Lithuanian
// rules) are not applied. Bytes that are not well-formed UTF-8 pass through unchanged.

#include <string>
#include <string_view>

namespace qv {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The first code point of `text` upper-cased, the rest unchanged.
std::string unicode_upper_first(std::string_view text);

}  // namespace qv

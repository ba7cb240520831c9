#pragma once
// Unicode-aware pieces for text read from outside programs and DNS records (UTF-8 in, UTF-8 out).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Removes leading and trailing characters of Unicode's White_Space property (ASCII spaces and controls
// \t-\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text);

// The pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// UTF-16 little-endian code units (a last odd byte ignored) as UTF-8, unpaired surrogates as U+FFFD.
std::string decode_utf16le_lossy(std::span<const unsigned char> bytes);

}  // namespace qv

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Decodes bytes as UTF-8, replacing each maximal invalid sequence with U+FFFD (the
// replacement the Unicode standard recommends, so output of outside programs reads the
// same on every platform).
std::string decode_utf8_lossy(std::string_view bytes);

struct CodePoint {
  char32_t code;
  std::size_t length;  // in bytes
};

// The well-formed sequence at the start of `text`, or nothing (empty or ill-formed).
std::optional<CodePoint> decode_code_point(std::string_view text);

// Appends `code` (a scalar value) encoded as UTF-8.
void append_utf8(std::string& out, char32_t code);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qv

#pragma once

#include <string>
#include <string_view>

namespace qv {

// Decodes bytes as UTF-8, replacing each maximal invalid sequence with U+FFFD (the
// replacement the Unicode standard recommends, so output of outside programs reads the
// same on every platform).
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qv

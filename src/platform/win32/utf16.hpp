#pragma once
// UTF-8 and the UTF-16 of the wide-character Windows API.

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::win32 {

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// Nothing for text with an unpaired surrogate (a value that is not valid Unicode).
std::optional<std::string> narrow_strict(std::wstring_view text);
// Nothing for text that is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view text);

}  // namespace qv::platform::win32

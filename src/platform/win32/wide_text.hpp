#pragma once
// UTF-8 <-> UTF-16 and the system's error texts, shared by the Win32 backend's files.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::win32 {

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string narrow(std::wstring_view text);
// Nothing for text that is not valid UTF-8: it could not reach the system as written.
std::optional<std::wstring> widen(std::string_view text);
// The system's message for `code`, without its trailing line break.
std::string system_error_message(DWORD code);

}  // namespace qv::platform::win32

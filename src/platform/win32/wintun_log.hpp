#pragma once
// Wintun's own messages, in our log: why an adapter could not be created or its driver not installed is
// told only there.

#include <windows.h>

#include "common/log_targets.hpp"

namespace qv::platform::win32 {

// Wintun's logger levels, as its callback receives them.
enum class WintunLogLevel : int { Info = 0, Warn = 1, Error = 2 };

// The callback given to WintunSetLogger: logs `message` at the matching level. Wintun calls it on any of
// its threads; it never throws.
void CALLBACK log_wintun_message(int level, DWORD64 timestamp, const wchar_t* message) noexcept;

}  // namespace qv::platform::win32

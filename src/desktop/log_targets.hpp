/*
 * Holds two log target names, the scanner's nested under the desktop's own.
 */
#pragma once

#include <string_view>

namespace qv::desktop {

inline constexpr std::string_view kDesktopLogTarget = "quorvantelis_desktop";
inline constexpr std::string_view kScannerLogTarget = "quorvantelis_desktop::scanner";

}  // namespace qv::desktop

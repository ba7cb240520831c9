#pragma once

#include <string>
#include <string_view>

namespace qv {

// The text to put between single quotes in a PowerShell script: every ' and each of U+2018 to
// U+201B doubled, because PowerShell ends a single-quoted string at any of the five.
std::string escape_single_quoted(std::string_view value);

}  // namespace qv

#pragma once

#include <string>
#include <string_view>

namespace qv {

// Paths and pipe names in log lines and error texts: in double quotes, every backslash and quote escaped,
// so "\\.\pipe\quorvantelis" reads back unambiguously.
std::string quoted_path(std::string_view text);

}  // namespace qv

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Paths and pipe names in log lines and error texts: in double quotes, every backslash and quote escaped,
// so "\\.\pipe\quorvantelis" reads back unambiguously.
std::string quoted_path(std::string_view text);
// A path as UTF-8 text on every system (not in the Windows ANSI code page).
std::string path_text(const std::filesystem::path& path);

}  // namespace qv

#pragma once
// Replacing a small file so that a crash or power loss leaves either the old or the new contents, never a
// mix or an empty file: the bytes go to a temporary file in the same folder, are flushed to the disk, and
// the temporary file is renamed over the target (then, on Linux, the folder itself is flushed).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform {

// The error is the operating system's text with " (os error N)".
Result<void, std::string> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::string_view bytes);

}  // namespace qv::platform

#pragma once

#include <filesystem>
#include <optional>

namespace qv::platform {

// The folder of the running program's own file; none when the system cannot tell.
std::optional<std::filesystem::path> own_program_folder();

}  // namespace qv::platform

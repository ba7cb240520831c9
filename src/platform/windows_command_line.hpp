#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

// Builds the single command-line string that Windows hands a new process, quoted so that
// the standard parsing (CommandLineToArgvW and the C runtime's argv) gives back exactly
// `program` followed by `args`. Portable so that it is tested on every platform.
//
// Nothing is returned when the vector cannot be passed intact: a NUL anywhere, or a double
// quote in the program name (the first token is taken up to the next quote, without escapes).
std::optional<std::string> windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace qv::platform

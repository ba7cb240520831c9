#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The value of an environment variable as UTF-8; nothing when it is unset or its value is not valid
// Unicode (invalid UTF-8 bytes, an unpaired UTF-16 surrogate on Windows).
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace qv::platform

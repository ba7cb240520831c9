#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The value of an environment variable as UTF-8; none when it is unset or not valid Unicode (invalid
// UTF-8 on Linux, an unpaired surrogate on Windows), which callers treat alike.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace qv::platform

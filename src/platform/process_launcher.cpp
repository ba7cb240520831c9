#include "platform/process_launcher.hpp"

#include <fmt/format.h>

#include "common/duration_format.hpp"
#include "platform/os_error.hpp"

namespace qv::platform {

std::string LaunchError::message() const {
  if (kind == Kind::TimedOut) {
    return fmt::format("program did not finish within {} and was killed", qv::format_duration(timeout));
  }
  return qv::os_error_text(system_text, os_code);
}

std::string exit_status_text(const std::optional<std::int32_t>& exit_code) {
  if (!exit_code) {
    return "terminated by a signal";
  }
  if (*exit_code < 0) {
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*exit_code));
  }
  return fmt::format("exit code: {}", *exit_code);
}

}  // namespace qv::platform

/*
 * Words a failed launch: a timeout is described by its limit alone, other kinds by the system's
 * text and code.
 */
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

}  // namespace qv::platform

#include "platform/process_launcher.hpp"

#include <fmt/format.h>

#include "common/duration_format.hpp"

namespace qv::platform {

std::string LaunchError::message() const {
  if (kind == Kind::TimedOut) {
    return fmt::format("program did not finish within {} and was killed", qv::format_duration(timeout));
  }
  return fmt::format("{} (os error {})", system_text, os_code);
}

}  // namespace qv::platform

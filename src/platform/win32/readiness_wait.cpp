#include "platform/readiness_wait.hpp"

namespace qv::platform {

Result<std::unique_ptr<ReadinessWait>, std::error_code> ReadinessWait::create(std::span<const WaitHandle>) {
  return qv::err(std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace qv::platform

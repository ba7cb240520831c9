/*
 * Passes each request unchanged to run_process, and hands out one shared runner that is built on
 * first use.
 */
#include "platform/process_runner.hpp"

namespace qv::platform {

Result<ProcessOutput, LaunchError> SystemProcessRunner::run(const ProcessRequest& request) const {
  return run_process(request.program, request.args, request.options);
}

std::shared_ptr<const ProcessRunner> system_process_runner() {
  static const auto instance = std::make_shared<const SystemProcessRunner>();
  return instance;
}

}  // namespace qv::platform

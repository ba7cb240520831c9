/*
 * Passes the program and arguments on with output capture and the time limit, and gives nothing
 * when the runner reports failure, whatever its reason.
 */
#include "smartdns/command_runner.hpp"

#include "common/utf8.hpp"

namespace qv::smartdns {

std::optional<std::string> SystemCommandRunner::run(const std::string& program,
                                                    const std::vector<std::string>& args) const {
  const platform::ProcessRequest request{
      program, args, {.no_console_window = false, .capture_stdout = true, .timeout = timeout_}};
  auto finished = processes_->run(request);
  if (!finished)
    return std::nullopt;
  return decode_utf8_lossy(finished->stdout_bytes);
}

}  // namespace qv::smartdns

#include "smartdns/command_runner.hpp"

#include "common/utf8.hpp"

namespace qv::smartdns {

std::optional<std::string> command_failure(const CommandResult& result) {
  if (!result) {
    return result.error().message();
  }
  if (result->exit_code != 0) {
    return platform::exit_status_text(result->exit_code);
  }
  return std::nullopt;
}

CommandResult SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args) const {
  const platform::ProcessRequest request{
      program, args, {.no_console_window = false, .capture_stdout = true, .timeout = timeout_}};
  auto finished = processes_->run(request);
  if (!finished) {
    return qv::err(std::move(finished).error());
  }
  return CommandOutput{decode_utf8_lossy(finished->stdout_bytes), finished->exit_code};
}

}  // namespace qv::smartdns

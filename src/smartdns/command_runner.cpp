#include "smartdns/command_runner.hpp"

#include "common/utf8.hpp"
#include "platform/process_launcher.hpp"

namespace qv::smartdns {

std::optional<std::string> SystemCommandRunner::run(const std::string& program,
                                                    const std::vector<std::string>& args) const {
  const platform::LaunchOptions options{.no_console_window = false, .capture_stdout = true, .timeout = timeout_};
  auto finished = platform::run_process(program, args, options);
  if (!finished)
    return std::nullopt;
  return decode_utf8_lossy(finished->stdout_bytes);
}

}  // namespace qv::smartdns

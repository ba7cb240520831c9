#pragma once
// The one seam through which the daemon starts PowerShell for the adapter DNS settings, so tests can
// replace every such command as a whole.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process_runner.hpp"

namespace qv::smartdns {

// What a command printed and how it ended.
struct CommandOutput {
  std::string text;                       // standard output, UTF-8 with invalid bytes replaced
  std::optional<std::int32_t> exit_code;  // none when it ended by a signal
  bool operator==(const CommandOutput&) const = default;
};

// A command that could not be started, or that was killed at its time limit, is a LaunchError.
using CommandResult = Result<CommandOutput, platform::LaunchError>;

// Nothing when the command ran and ended with exit code 0; otherwise why not ("exit code: 1", or the
// launch error's text).
std::optional<std::string> command_failure(const CommandResult& result);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// A hung PowerShell must not keep the daemon from restoring the adapters and exiting.
inline constexpr std::chrono::milliseconds kCommandTimeout{60'000};

// Starts the program with its arguments one by one, without creation flags, through a ProcessRunner, and
// gives its standard output decoded as UTF-8 with invalid bytes replaced, with its exit code. Standard
// error is not looked at. A child still running after the time limit is killed and gives a TimedOut error.
// It holds only the time limit and the runner, so any number of threads may run commands through it at once.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(
      std::chrono::milliseconds timeout = kCommandTimeout,
      std::shared_ptr<const platform::ProcessRunner> processes = platform::system_process_runner())
      : timeout_(timeout), processes_(std::move(processes)) {}
  CommandResult run(const std::string& program, const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const platform::ProcessRunner> processes_;
};

}  // namespace qv::smartdns

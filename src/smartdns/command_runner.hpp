#pragma once
// The one seam through which the daemon starts PowerShell for the adapter DNS settings, so tests can
// replace every such command as a whole.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace qv::smartdns {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The program's standard output, or nothing when it could not be started (or did not finish).
  virtual std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// A hung PowerShell must not keep the daemon from restoring the adapters and exiting.
inline constexpr std::chrono::milliseconds kCommandTimeout{60'000};

// Starts the program with its arguments one by one, without creation flags, through a ProcessRunner and
// returns its standard output decoded as UTF-8 with invalid bytes replaced. Standard error and the exit
// status are not looked at. A child still running after the time limit is killed and gives nothing.
// It holds only the time limit and the runner, so any number of threads may run commands through it at once.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(
      std::chrono::milliseconds timeout = kCommandTimeout,
      std::shared_ptr<const platform::ProcessRunner> processes = platform::system_process_runner())
      : timeout_(timeout), processes_(std::move(processes)) {}
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const platform::ProcessRunner> processes_;
};

}  // namespace qv::smartdns

#pragma once
// The one seam through which the product starts outside programs (route, netsh, pktmon, ping, tracert,
// netstat, PowerShell), so tests replace each of them as a whole and see the exact argument vector.
// A runner holds no state of its own: any number of threads may run programs through one runner at once.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace qv::platform {

struct ProcessRequest {
  std::string program;
  std::vector<std::string> args;
  LaunchOptions options;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the program has ended (or its time limit has killed it).
  virtual Result<ProcessOutput, LaunchError> run(const ProcessRequest& request) const = 0;
};

// Starts real programs through run_process.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput, LaunchError> run(const ProcessRequest& request) const override;
};

// The process-wide real runner.
std::shared_ptr<const ProcessRunner> system_process_runner();

// Runs the program on a thread of `pool`, never on the awaiting coroutine's own thread.
inline asio::awaitable<Result<ProcessOutput, LaunchError>> run_on_pool(async::BlockingPool& pool,
                                                                       std::shared_ptr<const ProcessRunner> runner,
                                                                       ProcessRequest request) {
  auto job = [runner = std::move(runner), request = std::move(request)] { return runner->run(request); };
  co_return co_await pool.run_blocking(job);
}

}  // namespace qv::platform

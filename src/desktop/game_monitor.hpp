#pragma once
// The desktop's control loop over the daemon's tunnel: every cycle it scans for games, raises the tunnel
// when an active game runs and lowers it when none has been seen for 15 cycles, finds each game's servers
// (netstat and the daemon's capture), measures the direct route, lets Smart Routing choose per game, and
// keeps the daemon's host routes, game ports and game processes in step. One request to the daemon at a
// time. Log target quorvantelis_desktop.

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/clock.hpp"
#include "common/log_targets.hpp"
#include "desktop/destination_sampling.hpp"
#include "desktop/ipc_client.hpp"
#include "desktop/latency_metrics.hpp"
#include "desktop/probe_jobs.hpp"
#include "desktop/scanner.hpp"
#include "desktop/sleeper.hpp"

namespace qv::desktop {

// What the monitor reaches besides the daemon, the registry and the latency figures.
struct MonitorEnvironment {
  std::shared_ptr<async::BlockingPool> pool;  // the process snapshot and netstat run here
  NetstatSource netstat;
  std::shared_ptr<ProbeJobs> probes;
  std::shared_ptr<const Clock> clock = system_clock();
  std::shared_ptr<Sleeper> sleeper = std::make_shared<TimerSleeper>();
};

// Returns once `is_running` is found false (lowering the tunnel first when it is raised).
asio::awaitable<void> run_game_monitor(std::shared_ptr<std::atomic<bool>> is_running,
                                       std::shared_ptr<std::atomic<bool>> detection_enabled,
                                       std::shared_ptr<const IpcClient> ipc, std::shared_ptr<LatencyMetrics> metrics,
                                       std::shared_ptr<GameScanner> scanner, MonitorEnvironment environment);

// Empty routes, ports and processes, then SET_OPTIMIZATION false; true when that last request got a reply.
asio::awaitable<bool> lower_tunnel(std::shared_ptr<const IpcClient> ipc);

}  // namespace qv::desktop

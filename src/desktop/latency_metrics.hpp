#pragma once
// The desktop's shared latency figures: smoothed round trips to the default gateway, to the reference
// address and to the probe host, the reference pings' jitter and loss, the gateway's address and two
// 20-sample histories for the page's chart. One probe loop fills them; the status API and the game
// monitor read them. Numeric cells are atomics read without locks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/task.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "desktop/probe_jobs.hpp"
#include "desktop/sleeper.hpp"

namespace qv::desktop {

inline constexpr std::size_t kHistoryLength = 20;

struct LatencyCells {
  std::atomic<std::uint32_t> optimized_ping{0};
  std::atomic<std::uint32_t> original_ping{0};
  std::atomic<std::uint32_t> local_rtt_ms{0};
  std::atomic<std::uint32_t> provider_rtt_ms{0};  // never measured: always 0
  std::atomic<std::uint32_t> ix_ptt_rtt_ms{0};
  std::atomic<std::uint32_t> jitter_ms{0};
  std::atomic<std::uint32_t> packet_loss_pct{0};
  Guarded<std::optional<std::string>> local_gw_ip;
  Guarded<std::optional<std::string>> provider_ip;  // never found: always none
  // Taken in this order when both are held.
  Guarded<std::deque<std::uint32_t>> baseline_history;
  Guarded<std::deque<std::uint32_t>> optimized_history;
};

// Smooths sample `s` into the cell's value `c` (0: no value yet); a 0 sample leaves the cell alone.
// 64-bit intermediates, so a saturated sample cannot wrap.
std::uint32_t smoothed(std::uint32_t c, std::uint32_t s);

// What a probe loop runs on and probes.
struct ProbeLoopContext {
  asio::any_io_executor executor;
  std::shared_ptr<ProbeJobs> jobs;
  std::shared_ptr<const Clock> clock = system_clock();
  std::shared_ptr<Sleeper> sleeper = std::make_shared<TimerSleeper>();
  std::string gateway_fallback = "192.168.1.1";  // pinged while no gateway is known
};

// The probe loop body: one cycle after another, never ending.
asio::awaitable<void> run_metrics(std::shared_ptr<LatencyCells> cells, ProbeLoopContext context,
                                  std::string probe_host);

class LatencyMetrics {
 public:
  // Without a loop context start_probing() starts nothing.
  static std::shared_ptr<LatencyMetrics> create(std::optional<ProbeLoopContext> loop = std::nullopt);
  explicit LatencyMetrics(std::optional<ProbeLoopContext> loop);
  ~LatencyMetrics();
  LatencyMetrics(const LatencyMetrics&) = delete;
  LatencyMetrics& operator=(const LatencyMetrics&) = delete;

  std::uint32_t optimized_ping() const { return cells_->optimized_ping.load(); }
  std::uint32_t original_ping() const { return cells_->original_ping.load(); }
  std::uint32_t local_rtt_ms() const { return cells_->local_rtt_ms.load(); }
  std::uint32_t provider_rtt_ms() const { return cells_->provider_rtt_ms.load(); }
  std::uint32_t ix_ptt_rtt_ms() const { return cells_->ix_ptt_rtt_ms.load(); }
  std::uint32_t jitter_ms() const { return cells_->jitter_ms.load(); }
  std::uint32_t packet_loss_pct() const { return cells_->packet_loss_pct.load(); }
  std::optional<std::string> local_gw_ip() const;
  std::optional<std::string> provider_ip() const;

  // Starts the probe loop the first time only; returns at once.
  void start_probing(std::string probe_host);
  bool probing_started() const { return probing_started_.load(); }

  // Smooths the daemon's tunnel round trip into optimized_ping; values not above 0 change nothing.
  void record_tunnel_rtt(double ms);

  // Baseline, then optimized; oldest sample first.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> histories() const;

  // The cells themselves, shared with the probe loop (tests set figures through them).
  const std::shared_ptr<LatencyCells>& cells() const { return cells_; }

 private:
  std::shared_ptr<LatencyCells> cells_ = std::make_shared<LatencyCells>();
  std::optional<ProbeLoopContext> loop_;
  std::atomic<bool> probing_started_{false};
  Guarded<async::Task> loop_task_;
};

}  // namespace qv::desktop

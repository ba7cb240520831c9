/*
 * Keeps the shared latency cells current from two sides: an endless probe loop that awaits one
 * probe after another and sleeps between cycles, and record_tunnel_rtt(), which feeds the daemon's
 * figure into the same optimized_ping cell. Round trips pass through smoothed(), while the
 * histories take the raw samples. A 0 stands for a failed probe throughout: it leaves a smoothed
 * figure as it was but still counts as a loss or a chart entry. The loop owns a reference to the
 * cells, and the destructor aborts its task.
 */
#include "desktop/latency_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kGatewayLookupEvery = 600s;
constexpr auto kCyclePause = 1s + 500ms;

void smooth_into(std::atomic<std::uint32_t>& cell, std::uint32_t sample) { cell.store(smoothed(cell.load(), sample)); }

// Makes room before adding, so a ring never holds more than 20 samples.
void push_sample(std::deque<std::uint32_t>& ring, std::uint32_t sample) {
  if (ring.size() >= kHistoryLength) {
    ring.pop_front();
  }
  ring.push_back(sample);
}

std::vector<std::uint32_t> copy_ring(Guarded<std::deque<std::uint32_t>>& ring) {
  return ring.with([](const auto& samples) { return std::vector<std::uint32_t>(samples.begin(), samples.end()); });
}

}  // namespace

std::uint32_t smoothed(std::uint32_t c, std::uint32_t s) {
  if (s == 0) {
    return c;
  }
  if (c == 0) {
    return s;
  }
  // The old value weighs 7 parts and the sample 3, rounded down: a cell of 100 and a sample of 200
  // give (600 + 700) / 10 = 130. A rise of up to 3 ms is rounded away: 100 and 103 stay at 100.
  return static_cast<std::uint32_t>((3ull * s + 7ull * c) / 10);
}

asio::awaitable<void> run_metrics(std::shared_ptr<LatencyCells> cells, ProbeLoopContext context,
                                  std::string probe_host) {
  std::optional<std::string> cached_gateway;
  MonoTime last_gateway_lookup = context.clock->steady_now() - 1000s;
  std::optional<std::uint32_t> last_reference_ms;
  std::deque<bool> reference_outcomes;

  for (;;) {
    // 1. Gateway refresh: at the first cycle (the last lookup counts as 1000 s ago), then once more than
    // 600 s have passed, also while no gateway is known, so a PC without one is not asked every cycle.
    if (context.clock->steady_now() - last_gateway_lookup > kGatewayLookupEvery) {
      // The outer optional is empty when the job failed, the inner one when no gateway was found;
      // either way the gateway known so far stays in use.
      if (auto found = co_await context.jobs->lookup_gateway(); found && *found) {
        // Copied before the next statement moves the string out.
        cells->local_gw_ip.with([&](auto& ip) { ip = **found; });
        cached_gateway = std::move(**found);
      }
      last_gateway_lookup = context.clock->steady_now();
    }

    // 2. Gateway ping.
    const std::uint32_t g =
        (co_await context.jobs->ping_http(cached_gateway.value_or(context.gateway_fallback))).value_or(0);
    if (g != 0) {
      smooth_into(cells->local_rtt_ms, g);
    }

    // 3. Reference ping, its jitter and its loss over the last 20 pings.
    const std::uint32_t r = (co_await context.jobs->ping_reference()).value_or(0);
    if (r != 0) {
      smooth_into(cells->ix_ptt_rtt_ms, r);
      // Takes the smoothed figure, not this cycle's raw sample.
      cells->original_ping.store(cells->ix_ptt_rtt_ms.load());
      if (last_reference_ms) {
        // The larger minus the smaller, as an unsigned difference below 0 would wrap.
        const std::uint64_t d = r > *last_reference_ms ? r - *last_reference_ms : *last_reference_ms - r;
        const std::uint32_t jitter = cells->jitter_ms.load();
        // The first difference is taken whole, later ones weigh a quarter: jitter 8 and a
        // difference of 20 give (20 + 24) >> 2 = 11.
        cells->jitter_ms.store(jitter == 0 ? static_cast<std::uint32_t>(d)
                                           : static_cast<std::uint32_t>((d + 3ull * jitter) >> 2));
      }
      // Set by successful pings only, so after a loss the next difference spans the gap.
      last_reference_ms = r;
    }
    reference_outcomes.push_back(r != 0);
    if (reference_outcomes.size() > kHistoryLength) {
      reference_outcomes.pop_front();
    }
    const auto lost =
        static_cast<std::uint32_t>(std::count(reference_outcomes.begin(), reference_outcomes.end(), false));
    // The outcome was pushed above, so the divisor is at least 1. Three losses in 20 give 15; a
    // single failed first ping gives 100.
    cells->packet_loss_pct.store(lost * 100 / static_cast<std::uint32_t>(reference_outcomes.size()));

    // 4. Probe-host ping.
    const std::uint32_t h = (co_await context.jobs->ping_https(probe_host)).value_or(0);
    if (h != 0) {
      smooth_into(cells->optimized_ping, h);
    }

    // 5. Histories, both held so a reader never sees one ring a cycle ahead of the other.
    cells->baseline_history.with([&](auto& baseline) {
      cells->optimized_history.with([&](auto& optimized) {
        // The baseline is the slower of the two pings, and 0 only when both failed.
        push_sample(baseline, std::max(g, r));
        push_sample(optimized, h);
      });
    });

    co_await context.sleeper->sleep(kCyclePause);
  }
}

std::shared_ptr<LatencyMetrics> LatencyMetrics::create(std::optional<ProbeLoopContext> loop) {
  return std::make_shared<LatencyMetrics>(std::move(loop));
}

LatencyMetrics::LatencyMetrics(std::optional<ProbeLoopContext> loop) : loop_(std::move(loop)) {}

LatencyMetrics::~LatencyMetrics() {
  loop_task_.with([](async::Task& task) { task.abort(); });
}

std::optional<std::string> LatencyMetrics::local_gw_ip() const {
  return cells_->local_gw_ip.with([](const auto& ip) { return ip; });
}

std::optional<std::string> LatencyMetrics::provider_ip() const {
  return cells_->provider_ip.with([](const auto& ip) { return ip; });
}

void LatencyMetrics::start_probing(std::string probe_host) {
  // The flag is set even without a loop context, so probing_started() then reports true although
  // nothing runs.
  if (probing_started_.exchange(true) || !loop_) {
    return;
  }
  auto task = async::spawn(loop_->executor, run_metrics(cells_, *loop_, std::move(probe_host)));
  loop_task_.with([&](async::Task& slot) { slot = std::move(task); });
}

void LatencyMetrics::record_tunnel_rtt(double ms) {
  // Written as a negation so that NaN is turned away too.
  if (!(ms > 0)) {
    return;
  }
  const double rounded = std::round(ms);
  // Saturates first, because converting a double beyond the 32-bit range is undefined.
  std::uint32_t s = rounded >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(rounded);
  // A round trip of 0.3 ms rounds to 0, which smoothed() would ignore as no sample.
  if (s < 1) {
    s = 1;
  }
  smooth_into(cells_->optimized_ping, s);
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> LatencyMetrics::histories() const {
  auto baseline = copy_ring(cells_->baseline_history);
  auto optimized = copy_ring(cells_->optimized_history);
  return {std::move(baseline), std::move(optimized)};
}

}  // namespace qv::desktop

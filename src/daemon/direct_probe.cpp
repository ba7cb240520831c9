/*
 * Measures the round trip to the latest game destination outside the tunnel. On each timer tick
 * the loop picks a recent destination, hands a ping to the blocking pool so that no runtime thread
 * waits for it, and publishes the time in microseconds through the shared LastDestination.
 * Failures along the way turn into 0 instead of ending the loop.
 */
#include "daemon/direct_probe.hpp"

#include <asio/this_coro.hpp>

#include "common/async/periodic_timer.hpp"
#include "common/utf8.hpp"
#include "daemon/ping_time.hpp"

namespace qv::daemon {
namespace {

// The destination to probe: one seen less than `fresh_for` (in whole seconds) ago.
std::optional<asio::ip::address_v4> probe_target(LastDestination& last, MonoTime now, std::chrono::seconds fresh_for) {
  // Takes a copy under the guard, so the age is worked out without holding up the pump that writes
  // it.
  const auto seen = last.destination.with([](const auto& destination) { return destination; });
  // The cast drops fractions: with fresh_for at 10 s, an age of 9.9 s counts as 9 and is still
  // probed, while 10.0 s is not.
  if (!seen || std::chrono::duration_cast<std::chrono::seconds>(now - seen->at) >= fresh_for) {
    return std::nullopt;
  }
  return seen->address;
}

// The measured round trip in microseconds, or 0 when there is no outside interface, ping could not run or
// printed no time.
std::uint64_t measure(const DirectProbe& probe, const asio::ip::address_v4& target) {
  // Looked up again for each ping, so a change of the default route is followed at the next tick.
  const auto via = probe.find_outside();
  if (!via) {
    return 0;
  }
  const auto output = ping_once_blocking(*probe.processes, target, *via);
  if (!output) {
    return 0;
  }
  // The output need not be valid UTF-8; bad bytes become U+FFFD and the rest stays readable for
  // the parser.
  const auto ms = parse_ping_time_ms(decode_utf8_lossy(*output));
  return ms ? round_trip_us(*ms) : 0;
}

}  // namespace

DirectProbe direct_probe_for(const DaemonState& state) {
  // The pool is held by plain pointer and must outlive the probe; the destination, runner and
  // clock are shared.
  return DirectProbe{state.last_destination,    &state.blocking,
                     state.processes,           state.tunnel.clock,
                     state.tunnel.direct_probe, [] { return platform::outside_default_interface(kAdapterName); }};
}

asio::awaitable<void> direct_probe_loop(DirectProbe probe) {
  async::PeriodicTimer timer(async::base_executor(co_await asio::this_coro::executor), probe.timing.period,
                             async::MissedTicks::Delay);
  for (;;) {
    co_await timer.tick();
    const auto target = probe_target(*probe.last_destination, probe.clock->steady_now(), probe.timing.fresh_for);
    std::uint64_t rtt_us = 0;
    if (target) {
      auto job = [&probe, target = *target] { return measure(probe, target); };
      try {
        rtt_us = co_await probe.blocking->run_blocking(job);
      } catch (const std::exception&) {
        rtt_us = 0;  // the blocking job failed
      }
    }
    // Stored on ticks without a target or a result too, so an old round trip does not linger once
    // the player has stopped sending.
    probe.last_destination->direct_rtt_us.store(rtt_us);
  }
}

Result<std::string, platform::LaunchError> ping_once_blocking(const platform::ProcessRunner& processes,
                                                              const asio::ip::address_v4& target,
                                                              const platform::OutsideInterface& via) {
  auto finished = processes.run(platform::direct_ping_command(target, via));
  // An error means that the run itself failed. The exit status is not looked at, so a ping without
  // a reply still returns its text, and the missing time shows up in parsing.
  if (!finished) {
    return qv::err(std::move(finished.error()));
  }
  return std::move(finished->stdout_bytes);
}

}  // namespace qv::daemon

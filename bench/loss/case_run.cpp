/*
 * Sends two identically numbered flows, one through the tunnel and one straight to the echo, while
 * a side thread reads the packet counters at both ends of the measured span and starts the bursts.
 * Log lines and routing decisions are gathered on other threads in the meantime. Once everything
 * has been drained and stopped, the pieces are joined by datagram number and steady-clock time:
 * the send time of a datagram tells which decision was in force and whether a burst was near. The
 * measured span is a range of datagram numbers, with an uncounted warm-up before it and an
 * uncounted tail after it.
 */
#include "loss/case_run.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "daemon/tunnel_settings.hpp"
#include "loss/decision_watch.hpp"
#include "loss/numbered_flow.hpp"
#include "loss/packet_filter.hpp"
#include "loss/prediction.hpp"
#include "support/loopback_udp.hpp"
#include "support/tunnel_road.hpp"

namespace qv::bench::loss {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr auto kWarmup = 3s;   // the policy's first decisions, the loss counted by some heartbeats
constexpr auto kTail = 500ms;  // sent after the measured datagrams and not counted: the last parity groups close
constexpr auto kDrain = 500ms;
constexpr auto kBurstMargin = 20ms;  // a datagram sent this close to a burst may lose its answer in it
constexpr std::size_t kMaxWarnings = 5;
constexpr std::size_t kMaxDecisionsReported = 200;
constexpr std::size_t kMaxLostReported = 500;

// Same scale as Decision::at_ns, steady-clock nanoseconds, so the two can be compared directly.
std::int64_t ns_of(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Signed on purpose: a decision made two seconds before measuring starts is reported as -2000.
double ms_between(std::int64_t from_ns, std::int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

// What the tunnel's log lines say about the measured part of the run. The sink runs on the log writer.
struct LogTally {
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> rebuilt{0};
  std::atomic<std::uint64_t> dropped_copies{0};
  std::mutex mutex;
  std::vector<std::string> warnings;

  // Rebuilt packets and dropped copies count only while measuring is set, but warnings are kept
  // from the whole run, the first five of them. The matching is on the message text, so rewording
  // those log messages would leave the counts at zero.
  void take(std::string_view line) {
    if (line.find("Rebuilt lost response packet") != std::string_view::npos) {
      if (measuring) {
        rebuilt.fetch_add(1);
      }
    } else if (line.find("Discarded Duplicate incoming response packet") != std::string_view::npos) {
      if (measuring) {
        dropped_copies.fetch_add(1);
      }
    } else if (line.find(" WARN ") != std::string_view::npos || line.find("ERROR ") != std::string_view::npos) {
      std::lock_guard lock(mutex);
      if (warnings.size() < kMaxWarnings) {
        warnings.emplace_back(line);
      }
    }
  }
};

std::shared_ptr<LogTally> tally_the_log() {
  auto tally = std::make_shared<LogTally>();
  log::configure(*log::Filter::parse("warn,quorvantelis_client::multipath=debug"), false);
  // The sink holds its own shared_ptr, so a line logged after run_case has returned still finds a
  // live tally.
  log::set_sink([tally](std::string_view line) { tally->take(line); });
  return tally;
}

// The measured datagrams of one path; when each lost one was sent, from `origin_ns`.
json path_outcome(const NumberedFlow& flow, std::uint64_t first, std::uint64_t end, double predicted,
                  std::int64_t origin_ns) {
  std::vector<double> rtt_us;
  std::vector<double> lost_ms;
  for (std::uint64_t n = first; n < end; ++n) {
    // A zero answer time means that no answer came.
    if (flow.answered_at(n) != 0) {
      // Nanoseconds to microseconds with one decimal: 123,456 ns becomes 1234.56, rounds to 1235
      // and is stored as 123.5.
      rtt_us.push_back(std::round(static_cast<double>(flow.answered_at(n) - flow.sent_at(n)) / 100.0) / 10.0);
    } else if (lost_ms.size() < kMaxLostReported) {
      lost_ms.push_back(std::round(ms_between(origin_ns, flow.sent_at(n))));
    }
  }
  // The initializer is evaluated left to right, so the size of rtt_us is read before the vector is
  // moved away. Sent minus delivered gives the full loss even where lost_ms has hit its cap.
  return {{"sent", end - first},
          {"delivered", rtt_us.size()},
          {"repeated", flow.repeated_answers()},
          {"unreadable", flow.unreadable_answers()},
          {"predicted_loss", predicted},
          {"rtt_us", std::move(rtt_us)},
          {"lost_ms", std::move(lost_ms)}};
}

// Datagrams of a path lost around each burst.
std::vector<std::uint64_t> lost_in_bursts(const NumberedFlow& flow, std::uint64_t first, std::uint64_t end,
                                          const std::vector<std::int64_t>& bursts_ns) {
  std::vector<std::uint64_t> lost(bursts_ns.size(), 0);
  const auto margin = std::chrono::nanoseconds(kBurstMargin).count();
  const auto length = std::chrono::nanoseconds(kBurstLength).count();
  for (std::uint64_t n = first; n < end; ++n) {
    if (flow.answered_at(n) != 0) {
      continue;
    }
    for (std::size_t k = 0; k < bursts_ns.size(); ++k) {
      // For a burst starting at 3000 ms this covers send times from 2980 to 3320 ms. Bursts start
      // at least five seconds apart, so a datagram falls into one window at most.
      if (flow.sent_at(n) >= bursts_ns[k] - margin && flow.sent_at(n) <= bursts_ns[k] + length + margin) {
        ++lost[k];
      }
    }
  }
  return lost;
}

// When the policy first stopped sending on the burst route alone after the first burst began: the time
// from that start and what it did.
json reaction(const std::vector<Decision>& changes, std::int64_t first_burst_ns, client::Route burst_route) {
  // True when copies go over both routes or the primary is the other route. With the burst on A, a
  // primary of B qualifies.
  const auto off_the_burst_route = [&](const client::DecisionFlags& flags) {
    return flags.duplicating || flags.primary_is_b != (burst_route == client::Route::B);
  };
  const auto describe = [](const client::DecisionFlags& flags) {
    return flags.duplicating ? std::string("both routes") : fmt::format("to route {}", flags.primary_is_b ? "B" : "A");
  };
  // A policy that was already off the route needed no reaction, so it is reported as 0 ms.
  const client::DecisionFlags at_start = decision_at(changes, first_burst_ns);
  if (off_the_burst_route(at_start)) {
    return {{"after_ms", 0.0}, {"how", describe(at_start)}};
  }
  // The changes are in time order, so the first match is the earliest. If none matches, the result
  // is null.
  for (const Decision& change : changes) {
    if (change.at_ns > first_burst_ns && off_the_burst_route(change.flags)) {
      return {{"after_ms", ms_between(first_burst_ns, change.at_ns)}, {"how", describe(change.flags)}};
    }
  }
  return nullptr;
}

}  // namespace

// The trouble id must be a known one and the rate positive, as parse_case and all_cases ensure,
// because the lookup is dereferenced and the rate is a divisor.
Result<json, std::string> run_case(const CaseSettings& settings) {
  const Trouble& trouble = *find_trouble(settings.id.trouble);
  const auto tally = tally_the_log();

  TunnelRoadOptions road_options;
  road_options.redundancy = settings.id.mode == "default" ? std::nullopt : std::optional<std::string>(settings.id.mode);
  road_options.relays.mirror_replies = true;
  TunnelRoad road(road_options);
  road.relays().a().set_faults({.delay = trouble.delay_a});
  road.relays().b().set_faults({.delay = trouble.delay_b});
  UdpEcho echo;
  if (!road.start()) {
    return err(std::string("the tunnel did not come up"));
  }
  const auto client = road.client();
  const std::uint16_t port_a = road.relays().a().endpoint().port();
  const std::uint16_t port_b = road.relays().b().endpoint().port();
  // Installed after the tunnel is up, so its loss doesn't disturb the start. The ports let the
  // counters tell tunnel traffic from plain traffic.
  auto filter =
      PacketFilter::install({{port_a, port_b}, echo.endpoint().port()}, trouble.loss_permille, daemon::kAdapterName);
  if (!filter) {
    return err(filter.error());
  }

  // At 250 per second the period is 4 ms: the warm-up takes numbers 0 to 749, a 30 s measurement
  // 750 to 8249, and the tail 125 more, 8375 in all.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / settings.id.rate);
  const auto count_of = [&](std::chrono::nanoseconds span) { return static_cast<std::uint64_t>(span / period); };
  // Computed from the origin and not from the previous send, so a late wake-up doesn't shift the
  // datagrams after it.
  const auto send_time = [&](Clock::time_point origin, std::uint64_t n) {
    return origin + static_cast<std::int64_t>(n) * period;
  };
  const std::uint64_t first = count_of(kWarmup);
  const std::uint64_t end = first + count_of(settings.measure);
  const std::uint64_t total = end + count_of(kTail);
  NumberedFlow tunnel(kRoutedGameServer, true, total);
  NumberedFlow plain(echo.endpoint(), false, total);
  DecisionWatch watch(client);

  const Clock::time_point start = Clock::now();
  const Clock::time_point measure_start = send_time(start, first);
  const Clock::time_point measure_end = send_time(start, end);

  // Beside the sender, so that nft's run time never delays a datagram: the counters at both ends of the
  // measured part and the bursts in between.
  std::string side_error;
  // These are written by the side thread and read here only after the join, so they need no lock.
  WireCounts at_start;
  WireCounts at_end;
  client::Route burst_route = client::Route::A;
  std::vector<std::int64_t> bursts_ns;
  std::thread side([&] {
    std::this_thread::sleep_until(measure_start);
    tally->measuring = true;
    // Chosen once: later bursts stay on this route even if the policy has moved away from it.
    burst_route = client->primary_route();
    auto counted = filter->counts();
    at_start = counted ? *counted : WireCounts{};
    // A burst must end before the measuring does. In 30 s they start at 3, 8, 13, 18, 23 and 28 s,
    // six in all.
    for (auto next = measure_start + kFirstBurstAfter; trouble.bursts && next + kBurstLength < measure_end;
         next += kBurstEvery) {
      std::this_thread::sleep_until(next);
      const std::uint16_t route_port = burst_route == client::Route::A ? port_a : port_b;
      // The echo's port is included so that the plain path suffers the same burst as the route.
      if (auto begun = filter->burst({route_port, echo.endpoint().port()}, kBurstLength); !begun) {
        side_error = begun.error();
        break;
      }
      // Stamped once the burst call has returned, so the time spent issuing it is not counted as
      // reaction time.
      bursts_ns.push_back(ns_of(Clock::now()));
    }
    std::this_thread::sleep_until(measure_end);
    tally->measuring = false;
    counted = filter->counts();
    at_end = counted ? *counted : WireCounts{};
    if (!counted && side_error.empty()) {
      side_error = counted.error();
    }
  });

  for (std::uint64_t n = 0; n < total; ++n) {
    std::this_thread::sleep_until(send_time(start, n));
    // Both flows send the same number back to back, so they meet the same conditions at nearly the
    // same moment.
    tunnel.send(n);
    plain.send(n);
  }
  side.join();
  // Answers still on their way get this long to arrive before the flows stop.
  std::this_thread::sleep_for(kDrain);
  tunnel.stop();
  plain.stop();
  const std::vector<Decision> changes = watch.stop();
  // The tally is filled by the log writer, so pending lines must be written out before its counts
  // are read.
  log::flush();
  if (!side_error.empty()) {
    return err(side_error);
  }

  // What independence predicts for each datagram, by how the tunnel sent it.
  const double p = static_cast<double>(trouble.loss_permille) / 1000.0;
  double predicted = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t with_parity = 0;
  for (std::uint64_t n = first; n < end; ++n) {
    // The policy may change during the run, so each datagram is judged by the flags in force when
    // it was sent. Duplicating takes precedence over parity, both in the counts and in the
    // prediction.
    const client::DecisionFlags flags = decision_at(changes, tunnel.sent_at(n));
    duplicated += flags.duplicating ? 1 : 0;
    with_parity += !flags.duplicating && flags.fec_on ? 1 : 0;
    predicted += round_trip(flags.duplicating ? both_routes(p, p) : flags.fec_on ? parity_of_four(p) : single_route(p));
  }
  const double measured_count = static_cast<double>(end - first);

  const std::int64_t origin = ns_of(measure_start);
  json outcome;
  outcome["case"] = case_text(settings.id);
  outcome["measure_s"] = settings.measure.count();
  // Independent loss predicts nothing about bursts, so -1 marks the prediction as absent.
  // Otherwise the sum is divided into a mean per datagram.
  outcome["tunnel"] = path_outcome(tunnel, first, end, trouble.bursts ? -1.0 : predicted / measured_count, origin);
  outcome["plain"] = path_outcome(plain, first, end, trouble.bursts ? -1.0 : round_trip(single_route(p)), origin);
  outcome["sent_on_both_routes"] = duplicated;
  outcome["sent_with_parity"] = with_parity;
  std::uint64_t switches = 0;
  json decisions = json::array();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const bool measured = changes[i].at_ns >= origin && changes[i].at_ns < ns_of(measure_end);
    // The first entry is the starting state and not a change. Comparing neighbours leaves out
    // entries where only duplication or parity changed.
    if (measured && i > 0 && changes[i].flags.primary_is_b != changes[i - 1].flags.primary_is_b) {
      ++switches;
    }
    // Decisions from the warm-up are listed too, with negative times. The cap shortens this list
    // but not the switch count.
    if (decisions.size() < kMaxDecisionsReported) {
      decisions.push_back({ms_between(origin, changes[i].at_ns), changes[i].flags.primary_is_b ? "B" : "A",
                           changes[i].flags.duplicating, changes[i].flags.fec_on});
    }
  }
  outcome["primary_switches"] = switches;
  outcome["decisions"] = std::move(decisions);
  outcome["rebuilt"] = tally->rebuilt.load();
  outcome["dropped_copies"] = tally->dropped_copies.load();
  outcome["relay_rebuilt"] = road.relays().a().counters().rebuilt + road.relays().b().counters().rebuilt;
  // Subtracting the two readings leaves the traffic of the measured span alone.
  const WireCounts wire = at_end - at_start;
  outcome["wire"] = {{"tunnel_udp_bytes", wire.tunnel.udp_payload_bytes()},
                     {"tunnel_packets", wire.tunnel.packets},
                     {"plain_udp_bytes", wire.plain.udp_payload_bytes()},
                     {"elsewhere_packets", wire.elsewhere.packets}};
  outcome["game_bytes_each_way"] = (end - first) * kDatagramSize;
  if (trouble.bursts) {
    json burst_starts = json::array();
    for (const std::int64_t at : bursts_ns) {
      burst_starts.push_back(ms_between(origin, at));
    }
    // A run too short for a burst has no first start to measure from, so its reaction is null.
    outcome["bursts"] = {
        {"route", client::route_name(burst_route)},
        {"starts_ms", std::move(burst_starts)},
        {"tunnel_lost", lost_in_bursts(tunnel, first, end, bursts_ns)},
        {"plain_lost", lost_in_bursts(plain, first, end, bursts_ns)},
        {"reaction", bursts_ns.empty() ? json(nullptr) : reaction(changes, bursts_ns[0], burst_route)}};
  }
  {
    // The sink is still installed and could add a warning while the list is copied.
    std::lock_guard lock(tally->mutex);
    outcome["warnings"] = tally->warnings;
  }
  return outcome;
}

}  // namespace qv::bench::loss

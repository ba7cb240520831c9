// What the whole road adds to a game's round trip, measured as root in a network namespace of its own with
// only lo (the program re-runs itself under `unshare -n`; without root it says so and measures nothing).
//   MainRoad/<rate>/<payload>/<mode>: round trips of (a) a plain UDP echo, (b) the same echo behind a plain
//   UDP forwarder hop (one thread, as a relay is), and (c) the product's road: a game socket sending to a
//   routed server, the host route into the TUN adapter, the pump, the loopback relay pair answering as the
//   server, the return path and the adapter back to the game. The three take turns, paced at 1000
//   packets/s or back to back, with the daemon's runtime on the shipped daemon's worker count, in the
//   default redundancy mode and in `always`; p50 and p99 in microseconds. Beside them, per round trip, the
//   voluntary context switches and the CPU time of the daemon's threads (less what its keepalive costs
//   anyway, measured over an idle second first) and of the forwarder's thread.
//   Goals, in every row: (c) - (a) <= 1.2 x ((b) - (a)) at p50 and <= 1.5 x at p99; the daemon <= 2
//   voluntary context switches; the daemon's CPU time <= 1.3 x the forwarder's. (That no futex call is
//   made per datagram shows under `strace -f -c -e trace=futex` of this program, filtered to one row.)
//   PumpSaturation/<payload>: datagrams/s that one pump thread reads and dispatches (goal >= 200,000 of
//   100 bytes), and its allocations per datagram (goal 0).
//   Inject/<payload>: one reply written into the TUN adapter; allocations per reply (goal 0).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "client/dispatch.hpp"
#include "client/host_routes.hpp"
#include "client/wintun_interceptor.hpp"
#include "common/log.hpp"
#include "daemon/interceptor_pump.hpp"
#include "proto/packet.hpp"
#include "testing/runtime.hpp"

#include "support/allocation_counter.hpp"
#include "support/benchmark_main.hpp"
#include "support/loopback_udp.hpp"
#include "support/private_netns.hpp"
#include "support/round_trips.hpp"
#include "support/thread_use.hpp"
#include "support/tunnel_road.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using udp = asio::ip::udp;
using bench::allocations;
using bench::counted_thread;
using bench::loopback;
using bench::payload_of;
using bench::Percentiles;

using bench::kRoutedGameServer;

// The game's side of a path: send one datagram, wait for one back.
class GameSocket {
 public:
  GameSocket(udp::endpoint to, std::size_t payload)
      : to_(to), payload_(payload_of(payload)), socket_(io_, udp::endpoint(udp::v4(), 0)) {
    const timeval limit{2, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool round_trip() {
    socket_.send_to(asio::buffer(payload_), to_);
    std::error_code ec;
    socket_.receive(asio::buffer(reply_), 0, ec);
    return !ec;
  }

 private:
  const udp::endpoint to_;
  const std::vector<std::uint8_t> payload_;
  std::array<std::uint8_t, 2048> reply_{};
  asio::io_context io_;
  udp::socket socket_;
};

constexpr std::size_t kPaths = 3;
const char* const kPathNames[kPaths] = {"echo", "hop", "road"};
const char* const kModeNames[] = {"default", "always"};

// What one side of a row cost per round trip of its own path.
struct PeerCost {
  double switches = 0;
  double cpu_us = 0;
};

struct RowFigures {
  std::array<Percentiles, kPaths> paths;
  PeerCost daemon;
  PeerCost hop;
};

// What a peer's threads do per second with nothing to carry: the daemon's keepalive sends heartbeats and
// takes their replies whatever the game does, which is no part of a round trip's cost.
struct IdleRate {
  double switches_per_s = 0;
  double cpu_us_per_s = 0;
};

IdleRate idle_rate(const bench::ThreadIds& threads) {
  constexpr auto kSpan = 1s;  // several keepalive ticks
  const bench::ThreadUse before = bench::thread_use(threads);
  std::this_thread::sleep_for(kSpan);
  const bench::ThreadUse idle = bench::thread_use(threads) - before;
  const double seconds = std::chrono::duration<double>(kSpan).count();
  return {static_cast<double>(idle.voluntary_switches) / seconds,
          static_cast<double>(idle.cpu_ns) / 1000.0 / seconds};
}

PeerCost per_round_trip(const bench::ThreadUse& use, double seconds, const IdleRate& idle, std::size_t round_trips) {
  const auto count = static_cast<double>(round_trips);
  return {(static_cast<double>(use.voluntary_switches) - idle.switches_per_s * seconds) / count,
          (static_cast<double>(use.cpu_ns) / 1000.0 - idle.cpu_us_per_s * seconds) / count};
}

// (paced, payload, mode) -> figures
std::map<std::tuple<bool, std::int64_t, std::int64_t>, RowFigures> rows;
const std::size_t kRuntimeWorkers = daemon::runtime_worker_count(0);

void BM_MainRoad(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  const auto payload = static_cast<std::size_t>(state.range(1));
  const bool always = state.range(2) == 1;
  bench::UdpEcho echo;
  bench::UdpEcho hop_echo;
  const bench::ThreadIds before_hop = bench::thread_ids();
  bench::UdpForwarder hop(hop_echo.endpoint());
  const bench::ThreadIds hop_thread = bench::started_between(before_hop, bench::thread_ids());
  bench::TunnelRoadOptions options;
  if (always) {
    options.redundancy = "always";
  }
  bench::TunnelRoad road(options);
  if (!road.start()) {
    state.SkipWithError("the tunnel did not come up");
    return;
  }
  GameSocket plain(echo.endpoint(), payload);
  GameSocket forwarded(hop.endpoint(), payload);
  GameSocket tunnelled(kRoutedGameServer, payload);
  bool lost = false;
  const std::size_t samples_per_path = paced ? 1000 : 5000;
  std::array<std::vector<double>, kPaths> samples;
  const IdleRate daemon_idle = idle_rate(road.daemon_threads());
  bench::ThreadUse daemon_use;
  bench::ThreadUse hop_use;
  double seconds = 0;
  for (auto _ : state) {
    const bench::ThreadUse daemon_before = bench::thread_use(road.daemon_threads());
    const bench::ThreadUse hop_before = bench::thread_use(hop_thread);
    const auto start = std::chrono::steady_clock::now();
    samples = bench::time_round_trips<kPaths>(
        paced, samples_per_path,
        {[&] { lost = !plain.round_trip() || lost; }, [&] { lost = !forwarded.round_trip() || lost; },
         [&] { lost = !tunnelled.round_trip() || lost; }});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    daemon_use = bench::thread_use(road.daemon_threads()) - daemon_before;
    hop_use = bench::thread_use(hop_thread) - hop_before;
  }
  if (lost) {
    state.SkipWithError("a reply was lost");
    return;
  }
  RowFigures& figures = rows[{paced, state.range(1), state.range(2)}];
  for (std::size_t path = 0; path < kPaths; ++path) {
    figures.paths[path] = bench::percentiles(samples[path]);
    state.counters[std::string(kPathNames[path]) + "_p50_us"] = figures.paths[path].p50_us;
    state.counters[std::string(kPathNames[path]) + "_p99_us"] = figures.paths[path].p99_us;
  }
  const std::size_t round_trips = bench::kRoundTripWarmup + samples_per_path;
  figures.daemon = per_round_trip(daemon_use, seconds, daemon_idle, round_trips);
  figures.hop = per_round_trip(hop_use, seconds, {}, round_trips);
  state.counters["daemon_csw/rt"] = figures.daemon.switches;
  state.counters["daemon_cpu_us/rt"] = figures.daemon.cpu_us;
  state.counters["hop_csw/rt"] = figures.hop.switches;
  state.counters["hop_cpu_us/rt"] = figures.hop.cpu_us;
}

// payload -> (pump datagrams/s, plain sends/s)
std::map<std::size_t, std::pair<double, double>> pump_rates;

// Hands the pump the same caught datagram on every read, as fast as it asks: the pump's own cost.
class EndlessInterceptor final : public client::Interceptor {
 public:
  explicit EndlessInterceptor(std::size_t payload) : payload_(payload_of(payload)) {}
  Result<client::InterceptedDatagram, client::InterceptorError> recv_intercepted(
      std::span<std::uint8_t> buffer) override {
    std::copy(payload_.begin(), payload_.end(), buffer.begin());
    reads.fetch_add(1, std::memory_order_relaxed);
    return client::InterceptedDatagram{payload_.size(), kRoutedGameServer};
  }
  Result<void, client::InterceptorError> inject_reply(std::span<const std::uint8_t>, const udp::endpoint&) override {
    return {};
  }
  void shutdown() override {}
  std::atomic<std::uint64_t> reads{0};

 private:
  const std::vector<std::uint8_t> payload_;
};

void BM_PumpSaturation(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  tools::Runtime runtime(1);
  bench::UdpSink relay_a;
  bench::UdpSink relay_b;
  client::MultipathOptions options;
  options.route_a = relay_a.endpoint();
  options.route_b = relay_b.endpoint();
  options.session_id = 0x5151'0003;
  options.bind_address = loopback(0);
  auto client = *client::MultipathClient::create(runtime.executor(), std::move(options));
  client->publish_decision({client::Route::A, false, false});
  auto interceptor = std::make_shared<EndlessInterceptor>(payload);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t reads = 0;
  std::uint64_t pump_allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::thread pump([&] {
      counted_thread = true;
      daemon::run_interceptor_pump({running, interceptor, std::make_shared<daemon::LastDestination>(), client, [] {}});
      counted_thread = false;
    });
    std::this_thread::sleep_for(100ms);  // past the first destination's set-up
    const std::uint64_t reads_before = interceptor->reads.load();
    const std::uint64_t allocations_before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    reads = interceptor->reads.load() - reads_before;
    pump_allocations = allocations.load() - allocations_before;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running->store(false);
    pump.join();
  }
  // The floor under it, on the same kind of thread right after: plain sends of the sealed packet's size.
  const auto datagram = payload_of(payload + proto::PACKET_OVERHEAD);
  std::uint64_t sends = 0;
  std::thread raw([&] {
    asio::io_context io;
    udp::socket socket(io, loopback(0));
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
      socket.send_to(asio::buffer(datagram), relay_a.endpoint());
      ++sends;
    }
  });
  raw.join();
  pump_rates[payload] = {static_cast<double>(reads) / seconds, static_cast<double>(sends)};
  state.counters["datagrams/s"] = static_cast<double>(reads) / seconds;
  state.counters["raw_sends/s"] = static_cast<double>(sends);
  state.counters["allocs/pkt"] =
      static_cast<double>(pump_allocations) / static_cast<double>(std::max<std::uint64_t>(reads, 1));
}

void BM_Inject(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  auto routes = std::make_shared<client::HostRoutes>();
  auto interceptor =
      client::WindowsWintunInterceptor::create("Quorvantelis", asio::ip::make_address_v4("10.8.0.2"), routes);
  if (!interceptor) {
    state.SkipWithError(interceptor.error().message().c_str());
    return;
  }
  for (int i = 0; i < 100; ++i) {
    (void)(*interceptor)->inject_reply(payload, kRoutedGameServer);
  }
  counted_thread = true;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize((*interceptor)->inject_reply(payload, kRoutedGameServer));
  }
  counted_thread = false;
  state.counters["allocs/pkt"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MainRoad)
    ->ArgsProduct({{1, 0}, {100, 1200}, {0, 1}})
    ->ArgNames({"paced1000", "payload", "always"})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PumpSaturation)->Arg(100)->ArgName("payload")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inject)->Arg(100)->Arg(1200)->ArgName("payload")->MinTime(0.2);

// How many rows meet a goal, as one line of the summary.
void print_goal(const char* goal, const std::function<bool(const RowFigures&)>& met) {
  std::size_t meeting = 0;
  for (const auto& [key, figures] : rows) {
    meeting += met(figures) ? 1 : 0;
  }
  std::printf("  %-62s %s (%zu of %zu rows)\n", goal, meeting == rows.size() ? "met" : "NOT met", meeting, rows.size());
}

double added_ratio(const RowFigures& figures, double Percentiles::*at) {
  const auto& [echo, hop, road] = figures.paths;
  return (road.*at - echo.*at) / (hop.*at - echo.*at);
}

void print_ratios() {
  std::printf("\nMain road against plain UDP, the daemon's runtime on %zu workers (the shipped count) and the data path's thread\n", kRuntimeWorkers);
  std::printf(
      "x: (road - echo) / (hop - echo); csw, cpu: voluntary context switches and CPU time per round trip of "
      "the daemon's threads (less its idle keepalive) and the forwarder's\n");
  std::printf("%-7s %-7s %-8s %8s %8s %8s %8s %8s %8s %6s %6s %7s %7s %7s %7s %6s\n", "rate", "payload", "mode",
              "echo p50", "hop p50", "road p50", "echo p99", "hop p99", "road p99", "p50 x", "p99 x", "d csw", "hop csw",
              "d cpu", "hop cpu", "cpu x");
  for (const auto& [key, figures] : rows) {
    const auto& [paced, payload, mode] = key;
    const auto& [echo, hop, road] = figures.paths;
    std::printf("%-7s %-7lld %-8s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f %6.2f %7.2f %7.2f %6.1fus %6.1fus %6.2f\n",
                paced ? "1000/s" : "max", static_cast<long long>(payload), kModeNames[mode], echo.p50_us, hop.p50_us,
                road.p50_us, echo.p99_us, hop.p99_us, road.p99_us, added_ratio(figures, &Percentiles::p50_us),
                added_ratio(figures, &Percentiles::p99_us), figures.daemon.switches, figures.hop.switches,
                figures.daemon.cpu_us, figures.hop.cpu_us, figures.daemon.cpu_us / figures.hop.cpu_us);
  }
  std::printf("\nGoals\n");
  print_goal("(road - echo) <= 1.2 x (hop - echo) at p50",
             [](const RowFigures& f) { return added_ratio(f, &Percentiles::p50_us) <= 1.2; });
  print_goal("(road - echo) <= 1.5 x (hop - echo) at p99",
             [](const RowFigures& f) { return added_ratio(f, &Percentiles::p99_us) <= 1.5; });
  print_goal("daemon <= 2 voluntary context switches per round trip",
             [](const RowFigures& f) { return f.daemon.switches <= 2.0; });
  print_goal("daemon CPU per round trip <= 1.3 x the forwarder's",
             [](const RowFigures& f) { return f.daemon.cpu_us <= 1.3 * f.hop.cpu_us; });
  std::printf("\nPump at saturation on one thread (goal: >= 200,000 datagrams/s of 100 bytes)\n");
  for (const auto& [payload, rates] : pump_rates) {
    std::printf("payload %zu: %.0f datagrams/s; plain sendto of the sealed size %.0f/s; pump / sendto %.2f\n", payload,
                rates.first, rates.second, rates.first / rates.second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::in_private_netns()) {
    if (!bench::running_as_root()) {
      std::printf("main_road_bench: needs root for a network namespace of its own; nothing measured\n");
      return 0;
    }
    const auto done = bench::run_self_in_private_netns({argv + 1, argv + argc}, {.capture_stdout = false});
    if (!done) {
      std::fprintf(stderr, "main_road_bench: %s\n", done.error().message().c_str());
      return 1;
    }
    return done->exit_code.value_or(1);
  }
  if (!bench::bring_loopback_up()) {
    std::fprintf(stderr, "main_road_bench: cannot bring lo up\n");
    return 1;
  }
  return bench::run_benchmark_program(argc, argv, {.summary = [] {
                                        print_ratios();
                                        return 0;
                                      }});
}

// What the whole road adds to a game's round trip, measured as root in a network namespace of its own with
// only lo (the program re-runs itself under `unshare -n`; without root it says so and measures nothing).
//   MainRoad/<rate>/<payload>: round trips of (a) a plain UDP echo, (b) the same echo behind a plain UDP
//   forwarder hop (one thread, as a relay is), and (c) the product's road: a game socket sending to a
//   routed server, the host route into the TUN adapter, the pump, the loopback relay pair answering as the
//   server, the return path and the adapter back to the game. The three take turns, paced at 1000
//   packets/s or back to back, with the daemon's runtime on two worker threads and on one; p50 and p99 in
//   microseconds. Goal: (c) - (a) <= 1.2 x ((b) - (a)) at p50.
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
// (paced, payload, runtime threads) -> per path
std::map<std::tuple<bool, std::int64_t, std::int64_t>, std::array<Percentiles, kPaths>> round_trips;

void BM_MainRoad(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  const auto payload = static_cast<std::size_t>(state.range(1));
  bench::UdpEcho echo;
  bench::UdpEcho hop_echo;
  bench::UdpForwarder hop(hop_echo.endpoint());
  bench::TunnelRoad road({.runtime_threads = static_cast<int>(state.range(2))});
  if (!road.start()) {
    state.SkipWithError("the tunnel did not come up");
    return;
  }
  GameSocket plain(echo.endpoint(), payload);
  GameSocket forwarded(hop.endpoint(), payload);
  GameSocket tunnelled(kRoutedGameServer, payload);
  bool lost = false;
  std::array<std::vector<double>, kPaths> samples;
  for (auto _ : state) {
    samples = bench::time_round_trips<kPaths>(
        paced, paced ? 1000 : 5000,
        {[&] { lost = !plain.round_trip() || lost; }, [&] { lost = !forwarded.round_trip() || lost; },
         [&] { lost = !tunnelled.round_trip() || lost; }});
  }
  if (lost) {
    state.SkipWithError("a reply was lost");
    return;
  }
  auto& figures = round_trips[{paced, state.range(1), state.range(2)}];
  for (std::size_t path = 0; path < kPaths; ++path) {
    figures[path] = bench::percentiles(samples[path]);
    state.counters[std::string(kPathNames[path]) + "_p50_us"] = figures[path].p50_us;
    state.counters[std::string(kPathNames[path]) + "_p99_us"] = figures[path].p99_us;
  }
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
    ->ArgsProduct({{1, 0}, {100, 1200}, {2, 1}})
    ->ArgNames({"paced1000", "payload", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PumpSaturation)->Arg(100)->ArgName("payload")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inject)->Arg(100)->Arg(1200)->ArgName("payload")->MinTime(0.2);

void print_ratios() {
  std::printf("\nMain road against plain UDP (goal: road - echo <= 1.2 x (hop - echo) at p50)\n");
  std::printf("%-8s %-8s %-8s %9s %9s %9s %9s %9s %9s %8s %8s\n", "rate", "payload", "threads", "echo p50", "hop p50",
              "road p50", "echo p99", "hop p99", "road p99", "p50 x", "p99 x");
  for (const auto& [key, figures] : round_trips) {
    const auto& [paced, payload, threads] = key;
    const auto& [echo, hop, road] = figures;
    std::printf("%-8s %-8lld %-8lld %8.1fus %8.1fus %8.1fus %8.1fus %8.1fus %8.1fus %8.2f %8.2f\n",
                paced ? "1000/s" : "max", static_cast<long long>(payload), static_cast<long long>(threads), echo.p50_us,
                hop.p50_us, road.p50_us, echo.p99_us, hop.p99_us, road.p99_us,
                (road.p50_us - echo.p50_us) / (hop.p50_us - echo.p50_us),
                (road.p99_us - echo.p99_us) / (hop.p99_us - echo.p99_us));
  }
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

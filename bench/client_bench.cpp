// Cost of the tunnel client's per-packet paths and the latency it adds on loopback.
//   DispatchAgainstSend/<payload>: thread CPU time of a one-route dispatch against one plain sendto of the
//   sealed size, in alternating batches; the ratio is printed at the end.
//   Dispatch/<mode>/<payload>, ReturnPath/<mode>/<payload>: CPU time per packet; "allocs/pkt" counts
//   allocations made inside the timed loop by the client's own threads.
//   RoundTrip/<rate>/<payload>: round trips of (a) a plain UDP echo, (b) the same echo behind a plain
//   one-thread UDP forwarder, as one relay hop would be, and (c) the tunnel (dispatch, the test relay
//   pair answering as game server, return path, MemoryInterceptor), taking turns, each path paced at 1000
//   packets/s or back to back; p50 and p99 in microseconds. The tunnel against (a) and (b) is printed at the
//   end: (c) wakes one thread fewer than (b) (relay, return path, caller against forwarder, echo,
//   forwarder, caller), so it should be faster, as long as nothing adds a hop between a route socket's
//   receive and the injection, or between the pump's read and the send. Everything stays on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "client/dispatch.hpp"
#include "client/multipath_client.hpp"
#include "client/relay_handshake.hpp"
#include "client/return_packet_handler.hpp"
#include "client/return_path.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "proto/fec.hpp"
#include "proto/packet.hpp"
#include "relay/test_relay.hpp"
#include "testing/memory_interceptor.hpp"
#include "testing/runtime.hpp"

#include "support/allocation_counter.hpp"
#include "support/benchmark_main.hpp"
#include "support/loopback_udp.hpp"
#include "support/round_trips.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::client;
using udp = asio::ip::udp;
using bench::allocations;
using bench::counted_thread;
using bench::loopback;
using bench::payload_of;
using bench::Percentiles;

// The same address and port in two types: dispatch_packet takes the asio endpoint, while
// seal_packet and the parity encoder work from the proto one. Change both together.
const udp::endpoint kServer(asio::ip::make_address_v4("203.0.113.10"), 27015);
const proto::Ipv4Endpoint kServerAddr{{203, 0, 113, 10}, 27015};
// Shared by make_client and make_replies, so that the replies sealed here carry the session id the
// client was created with.
constexpr std::uint32_t kSessionId = 0x5151'0002;

// The values travel as the first benchmark argument and are cast back in BM_Dispatch and
// BM_ReturnPath.
enum Mode : int { Default = 0, Duplicating = 1, Fec = 2 };
const char* const kModeNames[] = {"default", "duplicating", "fec"};

// Default leaves both flags false; the other two modes set one flag each, so duplication and
// parity are not combined here.
RedundancyDecision decision_for(Mode mode, Route primary) {
  return RedundancyDecision{primary, mode == Duplicating, mode == Fec};
}

std::shared_ptr<MultipathClient> make_client(const asio::any_io_executor& executor, const udp::endpoint& a,
                                             const udp::endpoint& b) {
  // The session id and starting key are fixed, so BM_Dispatch and BM_ReturnPath can use the client
  // without a handshake. The result of create() is dereferenced unchecked: a client is required
  // for anything here to run.
  MultipathOptions options;
  options.route_a = a;
  options.route_b = b;
  options.session_id = kSessionId;
  options.initial_key = proto::SecretKey(proto::Key{9, 8, 7});
  options.bind_address = loopback(0);
  return *MultipathClient::create(executor, std::move(options));
}

// CPU nanoseconds per packet of the calling thread, by (benchmark, mode, payload), for the summary.
std::map<std::tuple<std::string, int, std::int64_t>, double> cpu_ns_per_packet;

std::int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Allocations since `before`, divided by packets: 500 more on the counter over 250 packets gives
// 2.0. The floor of 1 avoids dividing by zero. The right side of the assignment is evaluated
// first, so creating the counter's own map entry is not part of the figure.
void report_allocations(benchmark::State& state, std::uint64_t before, std::int64_t packets) {
  state.counters["allocs/pkt"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(std::max<std::int64_t>(packets, 1));
  state.SetItemsProcessed(packets);
}

// The floor under dispatch: one plain sendto of a sealed packet's size, against a one-route dispatch of the
// payload, in alternating batches on one thread so that both see the same load on the machine.
void BM_DispatchAgainstSend(benchmark::State& state) {
  constexpr int kBatch = 256;
  constexpr int kRounds = 200;
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto datagram = payload_of(payload.size() + proto::PACKET_OVERHEAD);
  asio::io_context io;
  bench::UdpSink relay_a;
  bench::UdpSink relay_b;
  bench::UdpSink plain_sink;
  udp::socket socket(io, loopback(0));
  auto client = make_client(io.get_executor(), relay_a.endpoint(), relay_b.endpoint());
  client->publish_decision(decision_for(Default, Route::A));
  (void)dispatch_packet(*client, kServer, payload);  // the first destination
  std::int64_t send_ns = 0;
  std::int64_t dispatch_ns = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::int64_t start = thread_cpu_ns();
      for (int i = 0; i < kBatch; ++i) {
        socket.send_to(asio::buffer(datagram), plain_sink.endpoint());
      }
      send_ns += thread_cpu_ns() - start;
      start = thread_cpu_ns();
      for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(dispatch_packet(*client, kServer, payload));
      }
      dispatch_ns += thread_cpu_ns() - start;
    }
  }
  const double packets = static_cast<double>(state.iterations()) * kRounds * kBatch;
  cpu_ns_per_packet[{"send", 0, state.range(0)}] = static_cast<double>(send_ns) / packets;
  cpu_ns_per_packet[{"dispatch", Default, state.range(0)}] = static_cast<double>(dispatch_ns) / packets;
  state.counters["send_ns"] = static_cast<double>(send_ns) / packets;
  state.counters["dispatch_ns"] = static_cast<double>(dispatch_ns) / packets;
}

void BM_Dispatch(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto payload = payload_of(static_cast<std::size_t>(state.range(1)));
  asio::io_context io;
  bench::UdpSink relay_a;
  bench::UdpSink relay_b;
  auto client = make_client(io.get_executor(), relay_a.endpoint(), relay_b.endpoint());
  client->publish_decision(decision_for(mode, Route::A));
  for (int i = 0; i < 64; ++i) {
    (void)dispatch_packet(*client, kServer, payload);  // warm up: first destination, encoder
  }
  counted_thread = true;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_packet(*client, kServer, payload));
  }
  report_allocations(state, before, state.iterations());
  counted_thread = false;
}

// Takes the place of the recording interceptor in BM_ReturnPath, so that copying the payload is
// not part of the measured cost.
class NullInterceptor final : public Interceptor {
 public:
  qv::Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t>) override {
    return qv::err(InterceptorError{"unused"});
  }
  qv::Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                  const udp::endpoint&) override {
    // Makes the payload pointer count as used, so the compiler cannot drop the work that led to
    // it.
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  void shutdown() override {}
};

// What reaches the client's routes for one reply: the data packet, its copy on the other route when
// duplicating, and a parity packet after every fourth reply in FEC mode.
using ReplyDatagrams = std::vector<std::pair<Route, std::vector<std::uint8_t>>>;

// `seq` and `encoder` are references because both carry on from batch to batch: numbers do not
// start again and a parity group may span calls. In FEC mode, starting at 1, data takes numbers 1
// to 4, the parity packet takes 5 and the next reply 6.
std::vector<ReplyDatagrams> make_replies(Mode mode, const proto::SecretKey& key, std::uint64_t& seq, std::size_t count,
                                         const std::vector<std::uint8_t>& payload, proto::FecEncoder& encoder) {
  const auto seal = [&](std::uint64_t number, std::uint16_t flags, const proto::Endpoint& addr,
                        std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> packet(proto::MAX_PACKET);
    // The packet is sealed into the full-size buffer first; the returned length then trims the
    // vector to what was written.
    packet.resize(*proto::seal_packet(key.bytes(), kSessionId, number, 0, flags, addr, body, packet));
    return packet;
  };
  std::vector<ReplyDatagrams> replies(count);
  for (ReplyDatagrams& reply : replies) {
    const std::uint64_t number = seq++;
    reply.emplace_back(Route::A, seal(number, proto::FLAG_DATA, kServerAddr, payload));
    if (mode == Duplicating) {
      // Copies the sealed bytes instead of sealing again, so both routes deliver the identical
      // packet with the same number.
      reply.emplace_back(Route::B, reply.front().second);
    }
    if (mode == Fec) {
      // push() has to see each data payload in order and gives back a parity body when a group is
      // complete. That packet uses up a sequence number of its own and carries no destination
      // address.
      if (auto parity = encoder.push(number, proto::destination_addr6(kServerAddr), payload)) {
        reply.emplace_back(Route::A, seal(seq++, proto::FLAG_PARITY, std::monostate{}, *parity));
      }
    }
  }
  return replies;
}

void BM_ReturnPath(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto payload = payload_of(static_cast<std::size_t>(state.range(1)));
  asio::io_context io;
  // The datagrams are handed straight to the handler, so no Sink needs to stand behind these two
  // routes.
  auto client = make_client(io.get_executor(), loopback(9), loopback(9));
  NullInterceptor interceptor;
  ReturnPacketHandler handler(*client, interceptor);
  // Replies are sealed with the key the client currently holds, which is what lets the handler
  // open them without a relay.
  const proto::SecretKey key = client->current_session_key();
  proto::FecEncoder encoder;
  std::uint64_t seq = 1;
  constexpr std::size_t kBatch = 4096;
  const auto handle_all = [&](const ReplyDatagrams& reply) {
    for (const auto& [route, datagram] : reply) {
      handler.handle(route, datagram);
    }
  };
  // Warm up the receive session (window, decoder slots) before anything is counted.
  for (const auto& reply : make_replies(mode, key, seq, 1024, payload, encoder)) {
    handle_all(reply);
  }
  auto batch = make_replies(mode, key, seq, kBatch, payload, encoder);
  std::size_t next = 0;
  std::uint64_t counted_allocations = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      // The batch cannot be handled a second time, since its sequence numbers would repeat.
      // Sealing 4096 new replies costs far more than handling one, so the clock is stopped
      // meanwhile.
      state.PauseTiming();
      batch = make_replies(mode, key, seq, kBatch, payload, encoder);
      next = 0;
      state.ResumeTiming();
    }
    // Counted around each reply instead of around the whole loop, because the refill above
    // allocates heavily on this same thread.
    const std::uint64_t before = allocations.load();
    counted_thread = true;
    handle_all(batch[next++]);
    counted_thread = false;
    counted_allocations += allocations.load() - before;
  }
  // The divisor is replies, not datagrams: in duplicating mode one iteration handles two
  // datagrams, and in FEC mode some iterations handle an extra parity packet.
  state.counters["allocs/pkt"] = static_cast<double>(counted_allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// ---- round trips ----

enum Path : int { PlainEcho = 0, Forwarded = 1, Tunnel = 2 };
const char* const kPathNames[] = {"udp", "fwd", "tun"};
constexpr std::size_t kPaths = 3;

// (path, paced, payload) -> figures
std::map<std::tuple<int, bool, std::int64_t>, Percentiles> round_trips;

constexpr std::size_t kPacedSamples = 1000;
constexpr std::size_t kBurstSamples = 5000;

void record(benchmark::State& state, Path path, bool paced, const std::vector<double>& samples) {
  const Percentiles figures = bench::percentiles(samples);
  round_trips[{path, paced, state.range(1)}] = figures;
  state.counters[fmt::format("{}_p50_us", kPathNames[path])] = figures.p50_us;
  state.counters[fmt::format("{}_p99_us", kPathNames[path])] = figures.p99_us;
}

// (a) and (b): a game socket, blocking, that sends to `to` and waits for the answer.
class UdpGame {
 public:
  UdpGame(std::vector<std::uint8_t> payload, udp::endpoint to)
      : payload_(std::move(payload)), to_(std::move(to)), socket_(io_, loopback(0)) {}
  void round_trip() {
    socket_.send_to(asio::buffer(payload_), to_);
    socket_.receive(asio::buffer(reply_));
  }

 private:
  const std::vector<std::uint8_t> payload_;
  const udp::endpoint to_;
  std::vector<std::uint8_t> reply_ = std::vector<std::uint8_t>(2048);
  asio::io_context io_;
  udp::socket socket_;
};

// Lets the allocation counter skip the recording interceptor's own copies.
class UncountedInterceptor final : public Interceptor {
 public:
  qv::Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) override {
    return inner.recv_intercepted(buffer);
  }
  qv::Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                  const udp::endpoint& from) override {
    bench::uncounted_part = true;
    auto result = inner.inject_reply(payload, from);
    bench::uncounted_part = false;
    return result;
  }
  void shutdown() override { inner.shutdown(); }
  MemoryInterceptor inner;
};

// (b) The tunnel: dispatch on the bench thread, the relay pair as game server, the return path on the
// client's runtime thread, the reply seen through the MemoryInterceptor.
class TunnelEcho {
 public:
  explicit TunnelEcho(std::vector<std::uint8_t> payload)
      : payload_(std::move(payload)),
        relays_(relay_options()),
        client_(make_client(runtime_.executor(), relays_.a().endpoint(), relays_.b().endpoint())) {}
  ~TunnelEcho() {
    // Covers the early exits of the benchmark too, so the bench thread does not leave here still
    // counting.
    counted_thread = false;
    // The loop is stopped and then joined through the runtime, so it has ended before the members
    // are destroyed.
    return_path_.abort();
    runtime_.run(return_path_.join());
  }

  bool start() {
    auto channel = async::make_channel<HandshakeReply>(runtime_.executor());
    auto paths = spawn_path_tasks(runtime_.executor(), channel.sender, client_);
    { auto dropped = std::move(channel.sender); }
    const bool shaken =
        runtime_.run(handshake_relays(client_, relays_.public_key(), channel.receiver, false)).has_value();
    for (auto& path : paths) {
      path.abort();
      runtime_.run(path.join());
    }
    if (!shaken) {
      return false;
    }
    client_->publish_decision(decision_for(Default, client_->egress_route()));
    return_path_ = async::spawn(runtime_.executor(), return_path_loop(running_, client_, interceptor_));
    return true;
  }
  // False when the reply does not come back.
  bool round_trip() {
    if (expected_ == bench::kRoundTripWarmup) {
      counted_from_ = allocations.load();
      counted_thread = true;
    }
    (void)dispatch_packet(*client_, kServer, payload_);
    ++expected_;
    return interceptor_->inner.wait_for_injected(expected_, 5s);
  }
  double allocations_per_packet() const {
    const std::size_t counted = expected_ > bench::kRoundTripWarmup ? expected_ - bench::kRoundTripWarmup : 1;
    return static_cast<double>(allocations.load() - counted_from_) / static_cast<double>(counted);
  }

 private:
  static tools::TestRelayPair::Options relay_options() {
    tools::TestRelayPair::Options options;
    options.keep_records = false;  // the echo of (a) keeps no copies either
    return options;
  }

  const std::vector<std::uint8_t> payload_;
  // The order of these members matters: client_ is built from the runtime's executor and the
  // endpoints of both relays, so they are declared before it and destroyed after it.
  tools::TestRelayPair relays_;
  // The callback sets the flag for the runtime's own thread, so allocations on the return path
  // count too. What it allocates before the warm-up ends is left out through counted_from_.
  tools::Runtime runtime_{1, [] { counted_thread = true; }};
  std::shared_ptr<MultipathClient> client_;
  std::shared_ptr<UncountedInterceptor> interceptor_ = std::make_shared<UncountedInterceptor>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  async::Task return_path_;
  std::size_t expected_ = 0;
  std::uint64_t counted_from_ = 0;
};

void BM_RoundTrip(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  const auto payload = payload_of(static_cast<std::size_t>(state.range(1)));
  bench::UdpEcho echo;
  bench::UdpForwarder forwarder(echo.endpoint());
  UdpGame plain(payload, echo.endpoint());
  UdpGame forwarded(payload, forwarder.endpoint());
  TunnelEcho tunnel(payload);
  if (!tunnel.start()) {
    state.SkipWithError("handshake failed");
    return;
  }
  bool lost = false;
  std::array<std::vector<double>, kPaths> samples;
  for (auto _ : state) {
    samples = bench::time_round_trips<kPaths>(
        paced, paced ? kPacedSamples : kBurstSamples,
        {[&] { plain.round_trip(); }, [&] { forwarded.round_trip(); }, [&] { lost = !tunnel.round_trip() || lost; }});
  }
  counted_thread = false;
  if (lost) {
    state.SkipWithError("reply lost");
    return;
  }
  state.counters["tun_allocs/pkt"] = tunnel.allocations_per_packet();
  for (const Path path : {PlainEcho, Forwarded, Tunnel}) {
    record(state, path, paced, samples[path]);
  }
}

void dispatch_args(benchmark::internal::Benchmark* bench) {
  // Three modes by two payloads make six runs. The argument order has to match range(0) and
  // range(1) in the benchmarks, and the names given below.
  for (int mode : {Default, Duplicating, Fec}) {
    for (int payload : {100, 1200}) {
      bench->Args({mode, payload});
    }
  }
  bench->ArgNames({"mode", "payload"})->MinTime(0.2);
}

void round_trip_args(benchmark::internal::Benchmark* bench) {
  for (int paced : {1, 0}) {
    for (int payload : {100, 1200}) {
      bench->Args({paced, payload});
    }
  }
  // One iteration is already a whole series of trips. A second would overwrite the samples of the
  // first, and its warm-up would fall inside the tunnel's counted trips.
  bench->ArgNames({"paced1000", "payload"})->Iterations(1)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_DispatchAgainstSend)->Arg(100)->Arg(1200)->ArgName("payload")->Iterations(1);
BENCHMARK(BM_Dispatch)->Apply(dispatch_args);
BENCHMARK(BM_ReturnPath)->Apply(dispatch_args);
BENCHMARK(BM_RoundTrip)->Apply(round_trip_args);

void print_ratios() {
  std::printf(
      "\nDispatch CPU time per packet, one route, against one plain sendto of the sealed size "
      "(goal: <= 1.10x)\n");
  std::printf("%-8s %12s %12s %8s\n", "payload", "sendto", "dispatch", "x");
  for (std::int64_t payload : {100, 1200}) {
    const auto send = cpu_ns_per_packet.find({"send", 0, payload});
    const auto dispatch = cpu_ns_per_packet.find({"dispatch", Default, payload});
    if (send == cpu_ns_per_packet.end() || dispatch == cpu_ns_per_packet.end()) {
      continue;
    }
    std::printf("%-8lld %10.0fns %10.0fns %8.2f\n", static_cast<long long>(payload), send->second, dispatch->second,
                dispatch->second / send->second);
  }

  std::printf(
      "\nRound trips in microseconds: plain UDP echo, the echo behind a one-thread forwarder, the tunnel\n"
      "(goal: tunnel against forwarder p50 <= 0.90x, p99 <= 1.00x)\n");
  std::printf("%-7s %-7s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n", "rate", "payload", "udp p50", "fwd p50", "tun p50",
              "udp p99", "fwd p99", "tun p99", "tun/udp50", "tun/udp99", "tun/fwd50", "tun/fwd99");
  for (bool paced : {true, false}) {
    for (std::int64_t payload : {100, 1200}) {
      std::array<Percentiles, kPaths> figures;
      bool complete = true;
      for (const Path path : {PlainEcho, Forwarded, Tunnel}) {
        const auto found = round_trips.find({path, paced, payload});
        complete = complete && found != round_trips.end();
        if (found != round_trips.end()) {
          figures[path] = found->second;
        }
      }
      if (!complete) {
        continue;
      }
      const Percentiles& udp = figures[PlainEcho];
      const Percentiles& fwd = figures[Forwarded];
      const Percentiles& tun = figures[Tunnel];
      std::printf("%-7s %-7lld %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %9.2f %9.2f %9.2f %9.2f\n", paced ? "1000/s" : "max",
                  static_cast<long long>(payload), udp.p50_us, fwd.p50_us, tun.p50_us, udp.p99_us, fwd.p99_us,
                  tun.p99_us, tun.p50_us / udp.p50_us, tun.p99_us / udp.p99_us, tun.p50_us / fwd.p50_us,
                  tun.p99_us / fwd.p99_us);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_benchmark_program(argc, argv, {.summary = [] {
                                            print_ratios();
                                            return 0;
                                          }});
}

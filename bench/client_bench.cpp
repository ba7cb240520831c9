// Cost of the tunnel client's per-packet paths and the latency it adds on loopback.
//   Dispatch/<mode>/<payload>, ReturnPath/<mode>/<payload>: CPU time per packet; "allocs/pkt" counts
//   allocations made inside the timed loop by the client's own threads.
//   RoundTrip/<rate>/<payload>: round trips of (a) a plain UDP echo socket pair and (b) the tunnel
//   (dispatch, the test relay pair answering as game server, return path, MemoryInterceptor), taking
//   turns, each path paced at 1000 packets/s or back to back; p50 and p99 in microseconds. The ratios of
//   (b) to (a) are printed at the end. Everything stays on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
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

#if defined(__GNUC__) && !defined(__clang__)
// g++ cannot see that the replaced operator new below is malloc-based and warns on the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Memory taken with operator new passes through counted_alloc, which adds to one shared counter
// when the calling thread has marked itself as counted. The per-packet benchmarks read that
// counter around their loops, with Sink sockets or a do-nothing interceptor at the far end. The
// round-trip benchmark builds a PlainUdpEcho and a TunnelEcho, lets time_round_trips alternate
// between them, and record() stores the percentiles in a map that print_ratios reads after the
// benchmarks have run. A TunnelEcho needs a successful start() before its first round trip.
std::atomic<std::uint64_t> allocations{0};
// Only the client's threads count, and not while the recording test interceptor copies a payload.
thread_local bool counted_thread = false;
// Thread-local like the flag above: while one thread sits inside the interceptor, other counted
// threads go on counting.
thread_local bool inside_interceptor = false;

// The plain forms of operator new pass alignment 0, which takes the malloc branch; over-aligned
// requests go to aligned_alloc. Memory from both may be released with free, which is why the
// operator delete forms below need no size or alignment.
void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (counted_thread && !inside_interceptor) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which the check below would take for exhausted memory, while
  // operator new has to return a real pointer even for size 0.
  size = size == 0 ? 1 : size;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 give (100 + 63) / 64 * 64 = 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::client;
using udp = asio::ip::udp;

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

// Fills the payload with 1, 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4).
// The content is the same on every run, so runs stay comparable.
std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return payload;
}

// Port 0 lets the system pick a free port; callers then read the real one from local_endpoint().
udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Loopback sockets that read and discard whatever arrives, so the client's sends never back up.
class Sink {
 public:
  Sink() : socket_(io_, loopback(0)), thread_([this] { drain(); }) {}
  ~Sink() {
    // The flag has to be set before the datagram is sent. drain() blocks in receive and looks at
    // the flag between datagrams; with the order reversed it could swallow the wake-up, still see
    // false and block again, and join() would hang.
    stop_ = true;
    udp::socket poke(io_, loopback(0));
    poke.send_to(asio::buffer("x", 1), socket_.local_endpoint());
    thread_.join();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  void drain() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
      std::error_code ec;
      // The overload with an error code keeps a receive error from being thrown out of the thread
      // function, which would end the program.
      socket_.receive(asio::buffer(buffer), 0, ec);
    }
  }
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  // Declared last because members are built in declaration order: the thread starts running
  // drain() at once and needs the socket and the flag to exist.
  std::thread thread_;
};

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

// Allocations since `before`, divided by packets: 500 more on the counter over 250 packets gives
// 2.0. The floor of 1 avoids dividing by zero. The right side of the assignment is evaluated
// first, so creating the counter's own map entry is not part of the figure.
void report_allocations(benchmark::State& state, std::uint64_t before, std::int64_t packets) {
  state.counters["allocs/pkt"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(std::max<std::int64_t>(packets, 1));
  state.SetItemsProcessed(packets);
}

// The floor under dispatch: one plain sendto of a sealed packet's size to the same kind of sink.
void BM_RawSend(benchmark::State& state) {
  const auto datagram = payload_of(static_cast<std::size_t>(state.range(0)) + proto::PACKET_OVERHEAD);
  asio::io_context io;
  Sink relay;
  udp::socket socket(io, loopback(0));
  for (auto _ : state) {
    socket.send_to(asio::buffer(datagram), relay.endpoint());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Dispatch(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto payload = payload_of(static_cast<std::size_t>(state.range(1)));
  // Nothing runs this io_context, so the loop measures what dispatch_packet does on the calling
  // thread itself.
  asio::io_context io;
  Sink relay_a;
  Sink relay_b;
  auto client = make_client(io.get_executor(), relay_a.endpoint(), relay_b.endpoint());
  client->publish_decision(decision_for(mode, Route::A));
  for (int i = 0; i < 64; ++i) {
    (void)dispatch_packet(*client, kServer, payload);  // warm up: first destination, encoder
  }
  // Set after the client is built and warmed up, which leaves one-time allocations out. The Sink
  // threads do not set their own copy of the flag and so stay uncounted.
  counted_thread = true;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_packet(*client, kServer, payload));
  }
  report_allocations(state, before, state.iterations());
  // Benchmarks may share this thread, so the flag must not stay set for the next one's setup.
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

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. The index is rounded
// down: for 1000 samples p50 is element 499 and p99 is element 989 (0.99 * 999 = 989.01). At least
// one sample is required, as size() - 1 would wrap around on an empty vector.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

// (path, paced, payload) -> figures
std::map<std::tuple<int, bool, std::int64_t>, Percentiles> round_trips;

// Samples kept per path, on top of the warm-up. A paced run is 1300 turns of two half-millisecond
// slots, about 1.3 s.
constexpr std::size_t kPacedSamples = 1000;
constexpr std::size_t kBurstSamples = 5000;
constexpr std::size_t kWarmup = 300;  // past the parity decoder's 256 store slots, which are filled once

// The call through std::function lies inside the timed span, but both paths pay it alike.
double micros_of(const std::function<void()>& once) {
  const auto start = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Times `samples` round trips of each path, the two taking turns so that both see the same load on the
// machine. Paced: each path one round trip per millisecond (a turn every half millisecond). Back to back:
// turns of kBurstTurn round trips, so each path still runs back to back within its turn.
std::array<std::vector<double>, 2> time_round_trips(bool paced, std::size_t samples,
                                                    const std::array<std::function<void()>, 2>& paths) {
  constexpr std::size_t kBurstTurn = 100;
  const std::size_t turn = paced ? 1 : kBurstTurn;
  std::array<std::vector<double>, 2> micros;
  // Room is reserved up front because the bench thread is a counted thread once the tunnel is
  // warm: a growing vector would show up in the tunnel's allocations per packet and disturb the
  // timing.
  for (auto& path : micros) {
    path.reserve(samples);
  }
  auto next_send = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kWarmup + samples; done += turn) {
    for (std::size_t path = 0; path < paths.size(); ++path) {
      // `i` counts round trips per path, so each path goes through the same indices. The upper
      // bound cuts a last turn short if the total is not a multiple of the turn; 5300 in turns of
      // 100 comes out even.
      for (std::size_t i = done; i < std::min(done + turn, kWarmup + samples); ++i) {
        if (paced) {
          // The deadline advances from the previous deadline, not from the current time, so a slow
          // trip does not shift the schedule. If the deadline has already passed, sleep_until
          // returns at once and the loop catches up.
          next_send += 500us;
          std::this_thread::sleep_until(next_send);
        }
        const double elapsed = micros_of(paths[path]);
        if (i >= kWarmup) {
          micros[path].push_back(elapsed);
        }
      }
    }
  }
  return micros;
}

void record(benchmark::State& state, int path, bool paced, const std::vector<double>& samples) {
  const Percentiles figures = percentiles(samples);
  // print_ratios looks the figures up under this same key, with path 0 for plain UDP and 1 for the
  // tunnel. Running the same arguments again overwrites the entry.
  round_trips[{path, paced, state.range(1)}] = figures;
  const char* const name = path == 0 ? "udp" : "tun";
  state.counters[fmt::format("{}_p50_us", name)] = figures.p50_us;
  state.counters[fmt::format("{}_p99_us", name)] = figures.p99_us;
}

// (a) A UDP echo socket on its own thread, and a blocking client socket.
class PlainUdpEcho {
 public:
  explicit PlainUdpEcho(std::vector<std::uint8_t> payload)
      : payload_(std::move(payload)),
        echo_(io_, loopback(0)),
        game_(io_, loopback(0)),
        echo_thread_([this] { echo(); }) {}
  ~PlainUdpEcho() {
    // As in Sink, the flag comes before the datagram that wakes the blocked echo thread.
    stop_ = true;
    game_.send_to(asio::buffer(payload_), echo_.local_endpoint());
    echo_thread_.join();
  }
  void round_trip() {
    game_.send_to(asio::buffer(payload_), echo_.local_endpoint());
    game_.receive(asio::buffer(reply_));
  }

 private:
  void echo() {
    std::vector<std::uint8_t> buffer(2048);
    udp::endpoint from;
    while (!stop_) {
      std::error_code ec;
      const std::size_t length = echo_.receive_from(asio::buffer(buffer), from, 0, ec);
      // The flag is read again after the blocking receive, so the destructor's wake-up datagram is
      // not echoed.
      if (!ec && !stop_) {
        echo_.send_to(asio::buffer(buffer.data(), length), from, 0, ec);
      }
    }
  }
  const std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> reply_ = std::vector<std::uint8_t>(2048);
  asio::io_context io_;
  udp::socket echo_;
  udp::socket game_;
  std::atomic<bool> stop_{false};
  // Last member, so that both sockets and the flag exist before echo() starts.
  std::thread echo_thread_;
};

// Lets the allocation counter skip the recording interceptor's own copies.
class UncountedInterceptor final : public Interceptor {
 public:
  qv::Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) override {
    return inner.recv_intercepted(buffer);
  }
  qv::Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                  const udp::endpoint& from) override {
    // Set on the thread that delivers the reply, and cleared on that same thread before the result
    // is returned.
    inside_interceptor = true;
    auto result = inner.inject_reply(payload, from);
    inside_interceptor = false;
    return result;
  }
  void shutdown() override { inner.shutdown(); }
  // Public because TunnelEcho waits on it directly for replies.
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
    // These tasks serve the handshake, passing its replies into the channel that handshake_relays
    // reads.
    auto paths = spawn_path_tasks(runtime_.executor(), channel.sender, client_);
    { auto dropped = std::move(channel.sender); }
    const bool shaken =
        runtime_.run(handshake_relays(client_, relays_.public_key(), channel.receiver, false)).has_value();
    // Stopped on failure as well as success, and joined before return_path_loop is spawned, so the
    // two kinds of task do not run on the client side by side.
    for (auto& path : paths) {
      path.abort();
      runtime_.run(path.join());
    }
    if (!shaken) {
      return false;
    }
    // Neither duplication nor parity is used for round trips: one datagram goes out per trip, on
    // the route the client reports after the handshake.
    client_->publish_decision(decision_for(Default, client_->egress_route()));
    return_path_ = async::spawn(runtime_.executor(), return_path_loop(running_, client_, interceptor_));
    return true;
  }
  // False when the reply does not come back.
  bool round_trip() {
    // time_round_trips throws away the same number of trips, so counting begins exactly with the
    // first trip whose time is kept: trips 0 to 299 pass uncounted.
    if (expected_ == kWarmup) {
      counted_from_ = allocations.load();
      counted_thread = true;
    }
    (void)dispatch_packet(*client_, kServer, payload_);
    ++expected_;
    // `expected_` is the running total of dispatched packets, not a per-trip number, so the wait
    // compares it with the replies injected since the start.
    return interceptor_->inner.wait_for_injected(expected_, 5s);
  }
  double allocations_per_packet() const {
    // After a back-to-back run of 5300 trips the divisor is 5000. The 1 stands in when no trip has
    // been counted yet.
    const std::size_t counted = expected_ > kWarmup ? expected_ - kWarmup : 1;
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
  PlainUdpEcho plain(payload);
  TunnelEcho tunnel(payload);
  if (!tunnel.start()) {
    state.SkipWithError("handshake failed");
    return;
  }
  bool lost = false;
  std::array<std::vector<double>, 2> samples;
  for (auto _ : state) {
    samples = time_round_trips(paced, paced ? kPacedSamples : kBurstSamples,
                               {[&] { plain.round_trip(); }, [&] { lost = !tunnel.round_trip() || lost; }});
  }
  // Cleared before the counters and error texts below are created, as their strings and map
  // entries are allocated on this thread.
  counted_thread = false;
  if (lost) {
    state.SkipWithError("reply lost");
    return;
  }
  state.counters["tun_allocs/pkt"] = tunnel.allocations_per_packet();
  record(state, 0, paced, samples[0]);
  record(state, 1, paced, samples[1]);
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

BENCHMARK(BM_RawSend)->Arg(100)->Arg(1200)->ArgName("payload")->MinTime(0.2);
BENCHMARK(BM_Dispatch)->Apply(dispatch_args);
BENCHMARK(BM_ReturnPath)->Apply(dispatch_args);
BENCHMARK(BM_RoundTrip)->Apply(round_trip_args);

void print_ratios() {
  std::printf("\nTunnel round trip against plain UDP echo (goal: p50 <= 1.15x, p99 <= 1.25x)\n");
  std::printf("%-12s %-8s %10s %10s %10s %10s %8s %8s\n", "rate", "payload", "udp p50", "tun p50", "udp p99", "tun p99",
              "p50 x", "p99 x");
  for (bool paced : {true, false}) {
    for (std::int64_t payload : {100, 1200}) {
      const auto plain = round_trips.find({0, paced, payload});
      const auto tunnel = round_trips.find({1, paced, payload});
      // A pair is missing when a filter left the benchmark out or it ended with an error; that row
      // is skipped, and the lookup adds no empty entries to the map.
      if (plain == round_trips.end() || tunnel == round_trips.end()) {
        continue;
      }
      // The last two columns are tunnel over plain UDP: 60 us against 50 us prints as 1.20.
      std::printf("%-12s %-8lld %9.1fus %9.1fus %9.1fus %9.1fus %8.2f %8.2f\n", paced ? "1000/s" : "max",
                  static_cast<long long>(payload), plain->second.p50_us, tunnel->second.p50_us, plain->second.p99_us,
                  tunnel->second.p99_us, tunnel->second.p50_us / plain->second.p50_us,
                  tunnel->second.p99_us / plain->second.p99_us);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::configure(*qv::log::Filter::parse("warn"), false);  // the handshakes' INFO lines are noise here
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The map is filled while the benchmarks run, so this has to come last.
  print_ratios();
  return 0;
}

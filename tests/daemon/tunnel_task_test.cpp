#include "daemon/tunnel_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/endpoint_text.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/relay_routes.hpp"
#include "daemon/route_sync.hpp"
#include "daemon_test_support.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "relay/test_relay.hpp"
#include "testing/memory_interceptor.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using client::InterceptorError;
using client::MemoryInterceptor;
using tools::FakeDnsServer;
using tools::FakeRecord;

const udp::endpoint kGameServer(asio::ip::make_address_v4("203.0.113.9"), 3074);
const udp::endpoint kBuiltinA(asio::ip::make_address_v4("192.0.2.10"), 443);
const udp::endpoint kBuiltinB(asio::ip::make_address_v4("192.0.2.20"), 4433);

using Env = std::map<std::string, std::string, std::less<>>;

EnvironmentReader reader_of(const Env& env) {
  // The map is captured by copy, so changes made to it later do not reach a daemon that already
  // exists.
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

TEST(RelayRoutesFromEnvironment, Rules) {
  const udp::endpoint a(asio::ip::make_address_v4("192.0.2.1"), 443);
  const udp::endpoint b(asio::ip::make_address_v4("192.0.2.2"), 4433);
  struct Case {
    Env env;
    std::optional<RelayRoutes> routes;
  };
  // RELAY_SERVER_A decides: if it is set but unreadable there are no routes, while a missing or
  // unreadable B falls back to the built-in one. B alone gives nothing. RELAY_SERVER counts when A
  // is absent; its first two entries are used, and a space after the comma is allowed there,
  // though a leading space in A is not.
  const Case cases[] = {
      {{{"RELAY_SERVER_A", "192.0.2.1:443"}, {"RELAY_SERVER_B", "192.0.2.2:4433"}}, RelayRoutes{a, b}},
      {{{"RELAY_SERVER", "192.0.2.1:443, 192.0.2.2:4433"}}, RelayRoutes{a, b}},
      {{{"RELAY_SERVER", "192.0.2.1:443,192.0.2.2:4433,192.0.2.3:1"}}, RelayRoutes{a, b}},
      {{{"RELAY_SERVER_A", "192.0.2.1:443"}}, RelayRoutes{a, kBuiltinB}},
      {{{"RELAY_SERVER_A", "192.0.2.1:443"}, {"RELAY_SERVER_B", "relay.test:1"}}, RelayRoutes{a, kBuiltinB}},
      {{{"RELAY_SERVER_A", "[2001:db8::1]:443"}, {"RELAY_SERVER", "192.0.2.9:1"}},
       RelayRoutes{{asio::ip::make_address("2001:db8::1"), 443}, kBuiltinB}},
      {{{"RELAY_SERVER_A", "relay.test:443"}}, std::nullopt},
      {{{"RELAY_SERVER_A", " 192.0.2.1:443"}}, std::nullopt},
      {{{"RELAY_SERVER_A", "192.0.2.1:443,"}}, std::nullopt},
      {{{"RELAY_SERVER_A", "01.2.3.4:443"}}, std::nullopt},
      {{{"RELAY_SERVER_B", "192.0.2.2:4433"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_routes_from_environment(reader_of(c.env), kBuiltinB), c.routes)
        << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(TunnelSessionId, SecondsXorNanoseconds) {
  // The argument is in microseconds. 1'700'000'000'000'001 splits into 1'700'000'000 seconds and 1
  // microsecond, which is 1000 nanoseconds, and the two are xored. For 0 both parts are 0, yet the
  // expected id is 1001 and not 0.
  EXPECT_EQ(tunnel_session_id(0), 1001u);
  EXPECT_EQ(tunnel_session_id(1'700'000'000'000'001ULL), 1'700'000'000u ^ 1000u);
  EXPECT_NE(tunnel_session_id(1'700'000'000'000'000ULL), tunnel_session_id(1'700'000'001'000'000ULL));
}

// An interceptor whose read waits for shutdown and then hands out one datagram that was still waiting,
// as an adapter's ring may.
class LateReadInterceptor final : public client::Interceptor {
 public:
  Result<client::InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shut_down_; });
    // The exchange clears the flag as it reads it, so the datagram is handed out once and the next
    // read returns the error that ends the reading.
    if (std::exchange(late_datagram_, false)) {
      buffer[0] = 1;
      return client::InterceptedDatagram{1, kGameServer};
    }
    return qv::err(InterceptorError{"shut down"});
  }
  Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t>, const udp::endpoint&) override {
    return {};
  }
  void shutdown() override {
    {
      // The flag changes under the mutex, so a reader that has just found it false cannot miss the
      // notification before it starts to wait.
      std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_down_ = false;
  bool late_datagram_ = true;
};

class TunnelTaskTest : public ::testing::Test {
 protected:
  // The record gives no answer unless a test sets another behaviour, so a lookup that nobody
  // prepared runs into the 300 ms limit.
  TunnelTaskTest() { relay_record.set_behaviour({.silent = true}); }
  // Tunnels call back into this object and use its mutex and lists, which are declared after the
  // daemon and so destroyed before it. Waiting here for the stop lines ends those calls while the
  // members still exist. Without a daemon there is nothing to wait for.
  ~TunnelTaskTest() override {
    if (fixture) {
      fixture->runtime.run(disable_optimization(fixture->state));
      EXPECT_TRUE(tools::wait_until([&] { return tunnels_stopped() == tunnels_started; }, 10s));
    }
  }

  // The daemon as the request handler drives it, with the relays and the record on loopback.
  void make_daemon() {
    fixture = std::make_unique<test::DaemonFixture>(TunnelSettings{
        .read_env = reader_of(env),
        .builtin_route_a = kBuiltinA,
        .builtin_route_b = kBuiltinB,
        .discovery = {.resolvers = {relay_record.endpoint()}, .answer_limit = 300ms},
        .make_interceptor = [this](std::string_view name, const asio::ip::address_v4& address)
            -> decltype(make_interceptor(name, address)) { return make_interceptor(name, address); },
        .clock = system_clock(),
        .watchdog = watchdog,
    });
  }
  Result<std::shared_ptr<client::Interceptor>, InterceptorError> make_interceptor(std::string_view name,
                                                                                  const asio::ip::address_v4& address) {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mutex);
      created.emplace_back(std::string(name), address);
      gate = open_gate;
    }
    if (gate.valid()) {
      gate.wait();  // an adapter that takes a while to open
    }
    std::lock_guard lock(mutex);
    if (interceptor_failure) {
      return qv::err(*interceptor_failure);
    }
    if (late_read) {
      return std::shared_ptr<client::Interceptor>(std::make_shared<LateReadInterceptor>());
    }
    interceptor = std::make_shared<MemoryInterceptor>();
    return std::shared_ptr<client::Interceptor>(interceptor);
  }
  void use_relays_from_environment(std::string key) {
    env["RELAY_SERVER_A"] = endpoint_text(relays.a().endpoint());
    env["RELAY_SERVER_B"] = endpoint_text(relays.b().endpoint());
    env["RELAY_PUBLIC_KEY"] = std::move(key);
  }
  // SET_OPTIMIZATION true as the handler runs it.
  std::uint64_t start() {
    auto& state = *fixture->state;
    auto signal = async::make_stop_signal(fixture->runtime.executor());
    auto stop_slot = state.tunnel_stop.try_lock();
    state.optimization_active = true;
    EXPECT_TRUE(stop_slot.has_value());
    (*stop_slot)->emplace(std::move(signal.sender));
    ++tunnels_started;
    return launch_tunnel(fixture->state, std::move(signal.receiver));
  }
  void switch_off() { fixture->runtime.run(disable_optimization(fixture->state)); }
  std::size_t tunnels_stopped() const {
    return log.count_exact(kDaemonTarget, "Quorvantelis L3 Interceptor and Multipath tunnel stopped.");
  }
  // A slot that is locked at the moment may be about to change: it counts as published.
  bool client_published() {
    const auto slot = fixture->state->client_slot->try_lock();
    return !slot || (*slot)->has_value();
  }
  std::size_t interceptors_created() {
    std::lock_guard lock(mutex);
    return created.size();
  }

  test::LogCapture log;
  tools::TestRelayPair relays;
  tools::Runtime dns_runtime{1};
  FakeDnsServer relay_record{dns_runtime.executor()};
  Env env;
  WatchdogTiming watchdog;
  std::unique_ptr<test::DaemonFixture> fixture;
  std::size_t tunnels_started = 0;

  std::mutex mutex;
  std::vector<std::pair<std::string, asio::ip::address_v4>> created;
  std::optional<InterceptorError> interceptor_failure;
  std::shared_future<void> open_gate;  // when set, opening the adapter waits for it
  bool late_read = false;
  std::shared_ptr<MemoryInterceptor> interceptor;
};

TEST_F(TunnelTaskTest, CarriesGameTrafficAndTearsDown) {
  use_relays_from_environment(relays.public_key_hex());
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  EXPECT_EQ(created[0], std::make_pair(std::string("Quorvantelis"), asio::ip::make_address_v4("10.8.0.2")));
  // Checked without waiting: the handshake and the route lines are logged before the interceptor
  // is created, and the wait above has seen that happen.
  EXPECT_EQ(log.count_exact(kDaemonTarget, "Noise IK handshake succeeded! Ephemeral dynamic session key negotiated."),
            1u);
  EXPECT_EQ(
      log.count_exact(kDaemonTarget, "Multipath routes configured: Route A = " + endpoint_text(relays.a().endpoint()) +
                                         ", Route B = " + endpoint_text(relays.b().endpoint())),
      1u);
  EXPECT_TRUE(client_published());
  // Relays and key all came from the environment, so the record was not asked.
  EXPECT_EQ(relay_record.queries_received(), 0u);

  const std::string ping = "ping";
  interceptor->push_caught(std::vector<std::uint8_t>(ping.begin(), ping.end()), kGameServer);
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  const auto reply = interceptor->injected().front();
  // The test relay sends the payload back reversed, which tells a real round trip from a packet
  // that was merely looped back.
  EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), "gnip");
  // The reply must appear to come from the game server, not from the relay that carried it.
  EXPECT_EQ(reply.from, kGameServer);
  EXPECT_TRUE(fixture->state->last_destination->destination.with([](auto& seen) { return seen.has_value(); }));

  std::weak_ptr<MemoryInterceptor> released = interceptor;
  // Drops the test's own reference, so the weak pointer expires as soon as the tunnel releases the
  // last one.
  interceptor.reset();
  switch_off();
  ASSERT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 1; }));
  EXPECT_FALSE(client_published());
  EXPECT_FALSE(fixture->state->last_destination->destination.with([](auto& seen) { return seen.has_value(); }));
  EXPECT_TRUE(tools::wait_until([&] { return released.expired(); }, 5s)) << "the interceptor outlives its tunnel";
}

TEST_F(TunnelTaskTest, RepliesAreInjectedOnTheDataPathThread) {
  use_relays_from_environment(relays.public_key_hex());
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  const std::thread::id data_path_thread =
      fixture->data_path.run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());

  // One at a time, as a game's requests and replies take turns: each reply is read where it is injected.
  constexpr std::size_t kReplies = 20;
  for (std::size_t sent = 1; sent <= kReplies; ++sent) {
    const std::vector<std::uint8_t> request{static_cast<std::uint8_t>(sent)};
    interceptor->push_caught(request, kGameServer);
    ASSERT_TRUE(interceptor->wait_for_injected(sent, 5s));
  }
  for (const auto& reply : interceptor->injected()) {
    EXPECT_EQ(reply.thread, data_path_thread) << "a reply was handed to another thread";
  }
}

TEST_F(TunnelTaskTest, RelaysAndKeyFromTheRecord) {
  relay_record.set_behaviour(
      {.answers = {FakeRecord::txt({"nodes=" + endpoint_text(relays.a().endpoint()) + "," +
                                    endpoint_text(relays.b().endpoint()) + ";key=" + relays.public_key_hex()})}});
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  EXPECT_EQ(log.count_exact(kDaemonTarget, "Discovered dynamic relay nodes from DNS TXT: Route A = " +
                                               endpoint_text(relays.a().endpoint()) +
                                               ", Route B = " + endpoint_text(relays.b().endpoint())),
            1u);
  EXPECT_EQ(log.count("Noise IK handshake succeeded!"), 1u);
  EXPECT_EQ(relay_record.queries_received(), 2u);  // the nodes, then the key
}

TEST_F(TunnelTaskTest, StopDuringStartUpPublishesNothingAndOpensNoAdapter) {
  use_relays_from_environment("");  // no key in the environment: the slow record is asked for it
  relay_record.set_behaviour({.delay = 200ms, .answers = {FakeRecord::txt({"key=" + relays.public_key_hex()})}});
  make_daemon();
  start();
  // Once the query has arrived the tunnel is in the middle of its start-up, and the 200 ms delay
  // leaves time to switch off before the answer.
  ASSERT_TRUE(tools::wait_until([&] { return relay_record.queries_received() == 1; }));
  switch_off();
  ASSERT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 1; }));
  EXPECT_EQ(log.count("Noise IK handshake succeeded!"), 1u);  // the start-up ran on to its end
  EXPECT_FALSE(client_published());
  EXPECT_EQ(interceptors_created(), 0u);
}

TEST_F(TunnelTaskTest, EarlyEndsSwitchTheOptimisationOff) {
  env = {{"RELAY_SERVER_A", endpoint_text(relays.a().endpoint())},
         {"RELAY_SERVER_B", endpoint_text(relays.b().endpoint())}};
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return !fixture->state->optimization_active.load(); }));
  EXPECT_EQ(log.count_exact(kDaemonTarget,
                            "No relay public key (RELAY_PUBLIC_KEY or the key= field of the "
                            "relays.quorvantelis.net TXT record): refusing to run the tunnel without "
                            "an authenticated session."),
            1u);
  EXPECT_TRUE(tools::wait_until([&] {
    const auto stop_slot = fixture->state->tunnel_stop.try_lock();
    return stop_slot && !**stop_slot;  // the switch-off is done and left no sender
  }));
  EXPECT_FALSE(client_published());

  // A newer tunnel started meanwhile keeps the optimisation on.
  relay_record.set_behaviour({.delay = 200ms});
  start();
  ASSERT_TRUE(tools::wait_until([&] { return relay_record.queries_received() == 2; }));
  ++fixture->state->generation;
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(fixture->state->optimization_active);
  EXPECT_EQ(log.count("No relay public key"), 2u);
  --tunnels_started;  // neither of these tunnels logs its stop
  --tunnels_started;
}

TEST_F(TunnelTaskTest, AdapterFailureEndsTheTunnel) {
  use_relays_from_environment(relays.public_key_hex());
  interceptor_failure = InterceptorError{"Failed to create/open Wintun adapter: boom"};
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return !fixture->state->optimization_active.load(); }));
  EXPECT_EQ(log.count_exact(kDaemonTarget,
                            "Failed to create WindowsWintunInterceptor: FilterError(\"Failed to "
                            "create/open Wintun adapter: boom\")"),
            1u);
  EXPECT_FALSE(client_published());
  // This tunnel ends without logging a stop line, so the destructor must not wait for one.
  --tunnels_started;
}

// The relays are unreachable and the adapter takes a while to open and then fails: nothing of that tunnel
// (bypass, routes) may stay behind for the next one.
TEST_F(TunnelTaskTest, AnAdapterThatFailsLateLeavesNothingBehind) {
  use_relays_from_environment(relays.public_key_hex());
  relays.a().set_faults({.silent = true});
  relays.b().set_faults({.silent = true});
  auto ticks = std::make_shared<std::atomic<int>>(0);
  watchdog = {.tick = 10ms, .bypass_after = 1s, .after_tick = [ticks] { ++*ticks; }};
  std::promise<void> opened;
  open_gate = opened.get_future().share();
  interceptor_failure = InterceptorError{"Failed to create/open Wintun adapter: boom"};
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }, 10s));
  std::this_thread::sleep_for(300ms);  // the relays have been silent for more than the bypass needs
  EXPECT_EQ(ticks->load(), 0) << "a watchdog runs before its tunnel has an adapter";
  EXPECT_FALSE(fixture->state->bypass_active);
  fixture->runtime.run(sync_routes(fixture->state, {kGameServer.address().to_v4()}));
  EXPECT_EQ(fixture->routed(), (std::set{kGameServer.address().to_v4()}));

  fixture->processes->clear();
  opened.set_value();
  ASSERT_TRUE(tools::wait_until([&] {
    const auto stop_slot = fixture->state->tunnel_stop.try_lock();
    return !fixture->state->optimization_active && stop_slot && !**stop_slot;
  }));
  EXPECT_TRUE(fixture->routed().empty());
  EXPECT_FALSE(fixture->state->bypass_active);
  const auto commands = fixture->processes->command_lines();
  EXPECT_NE(std::find(commands.begin(), commands.end(), test::delete_line("203.0.113.9")), commands.end());
  EXPECT_EQ(log.count("Disabling VOD network-level optimization"), 1u);
  EXPECT_EQ(log.count("No relay answers"), 0u);
  --tunnels_started;

  // The game monitor switches on again once the relays answer: the game server is routed into the new
  // tunnel, not only recorded.
  relays.a().set_faults({});
  relays.b().set_faults({});
  {
    std::lock_guard lock(mutex);
    interceptor_failure.reset();
    open_gate = {};
  }
  fixture->processes->clear();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 2 && ticks->load() > 0; }));
  fixture->runtime.run(sync_routes(fixture->state, {kGameServer.address().to_v4()}));
  const auto later = fixture->processes->command_lines();
  EXPECT_EQ(std::count(later.begin(), later.end(), test::add_line("203.0.113.9")), 1) << later.size();
}

// The adapter went away under the running tunnel (disabled, deleted, lost in sleep): the tunnel ends and
// switches the optimisation off, so the game monitor raises a new one.
TEST_F(TunnelTaskTest, ALostAdapterEndsTheTunnelAndSwitchesOff) {
  use_relays_from_environment(relays.public_key_hex());
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  fixture->runtime.run(sync_routes(fixture->state, {kGameServer.address().to_v4()}));
  ASSERT_EQ(fixture->routed().size(), 1u);
  std::weak_ptr<MemoryInterceptor> lost = interceptor;
  interceptor->push_read_error(
      InterceptorError{.text = "Wintun receive error: Reached the end of the file.", .adapter_gone = true});
  interceptor.reset();
  ASSERT_TRUE(tools::wait_until([&] {
    const auto stop_slot = fixture->state->tunnel_stop.try_lock();
    return tunnels_stopped() == 1 && !fixture->state->optimization_active && stop_slot && !**stop_slot;
  }));
  EXPECT_EQ(log.count_exact(kDaemonTarget,
                            "The tunnel adapter is gone, so the tunnel ends: FilterError(\"Wintun "
                            "receive error: Reached the end of the file.\")"),
            1u);
  EXPECT_TRUE(fixture->routed().empty());
  EXPECT_FALSE(client_published());
  EXPECT_TRUE(tools::wait_until([&] { return lost.expired(); }, 5s));

  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 2; }));
  const std::string ping = "again";
  interceptor->push_caught(std::vector<std::uint8_t>(ping.begin(), ping.end()), kGameServer);
  EXPECT_TRUE(interceptor->wait_for_injected(1, 5s));
}

TEST_F(TunnelTaskTest, KeysThatCannotAuthenticateNeverCompleteAHandshake) {
  std::string bad_pair = relays.public_key_hex();
  // A bad pair reads as 0, so it must replace a pair that is not 0 already or the key stays right.
  std::size_t pair_at = 10;
  // Walks on in steps of two to stay on pair boundaries: with 00 at position 10 and 3f at 12, the
  // pair at 12 is replaced.
  while (bad_pair.compare(pair_at, 2, "00") == 0)
    pair_at += 2;
  bad_pair.replace(pair_at, 2, "zz");
  for (const std::string& key : {std::string(64, '0'), bad_pair}) {
    use_relays_from_environment(key);
    // A new daemon is needed in each round, because the environment was copied into the previous
    // one.
    make_daemon();
    log.clear();
    start();
    // The interceptor is still created after a failed handshake, so its creation marks the point
    // where the outcome is already in the log.
    ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() >= 1; }, 10s)) << key;
    EXPECT_EQ(log.count("Noise IK handshake failed: "), 1u) << key;
    EXPECT_EQ(log.count("Noise IK handshake succeeded!"), 0u) << key;
    EXPECT_EQ(relays.a().counters().handshakes + relays.b().counters().handshakes, 0u) << key;
    switch_off();
    ASSERT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 1; }));
    std::lock_guard lock(mutex);
    // Emptied so that the next round's wait sees its own interceptor and not this one.
    created.clear();
  }
  // Clearing the log dropped the first round's stop line, so two started tunnels would be compared
  // with one line and the destructor would wait in vain. Both rounds have already waited for their
  // tunnel.
  tunnels_started = 0;
  fixture.reset();
}

TEST_F(TunnelTaskTest, ANewTunnelWaitsForTheOldAdapter) {
  use_relays_from_environment(relays.public_key_hex());
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  auto first = interceptor;  // held for a while after the switch-off, as a slow teardown would
  interceptor.reset();
  switch_off();
  start();
  // Gives the second tunnel time to reach the adapter. It has to wait there until the last
  // reference to the first interceptor is gone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(interceptors_created(), 1u) << "the second tunnel opened the adapter while the first still held it";
  first.reset();
  EXPECT_TRUE(tools::wait_until([&] { return interceptors_created() == 2; }));
}

TEST_F(TunnelTaskTest, ALastReadDoesNotLeakIntoTheNextTunnel) {
  use_relays_from_environment(relays.public_key_hex());
  late_read = true;
  make_daemon();
  start();
  ASSERT_TRUE(tools::wait_until([&] { return interceptors_created() == 1; }));
  switch_off();
  ASSERT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 1; }));
  // The late datagram is addressed to the game server and is read after the shutdown. The recorded
  // destination must be empty even so, or the next tunnel would start with it.
  EXPECT_FALSE(fixture->state->last_destination->destination.with([](auto& seen) { return seen.has_value(); }));
}

}  // namespace
}  // namespace qv::daemon

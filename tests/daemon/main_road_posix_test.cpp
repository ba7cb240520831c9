// The whole road of a game datagram, as root in a network namespace of its own with only lo, on the
// daemon's own threads (DaemonRuntime): a game socket sends to a routed server, the host route takes it
// into the TUN adapter, the data path puts it into the tunnel to the loopback relay pair, and the relay's
// answer comes back through the data path and the adapter as if from that server. Then loss repaired by
// parity, duplicated replies, both relays silent (the watchdog's bypass) and back, and the switch-off.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "client/client_test_support.hpp"
#include "client/wintun_interceptor.hpp"
#include "common/endpoint_text.hpp"
#include "daemon/daemon_runtime.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/route_sync.hpp"
#include "daemon/tunnel_task.hpp"
#include "platform/process_launcher.hpp"
#include "relay/test_relay.hpp"
#include "support/netns.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kGameServer(asio::ip::make_address_v4("203.0.113.9"), 3074);

std::string ip(std::vector<std::string> args) {
  const auto done = platform::run_process("ip", args);
  return done && done->exit_code == 0 ? done->stdout_bytes : std::string("(failed)");
}

bool routed_through_adapter() {
  return ip({"route", "show", "203.0.113.9"}).find("dev Quorvantelis") != std::string::npos;
}

// The game: one UDP socket on the PC's wildcard address, talking to its server.
class Game {
 public:
  Game() : socket_(io_, udp::endpoint(udp::v4(), 0)) { socket_.non_blocking(true); }

  void send(const std::string& text) {
    std::error_code ignored;  // unreachable while the route is gone
    socket_.send_to(asio::buffer(text), kGameServer, 0, ignored);
  }
  // Everything that arrives until nothing has come for `quiet`, each with the endpoint it came from.
  std::vector<std::pair<std::string, udp::endpoint>> receive_all(std::chrono::milliseconds quiet = 400ms) {
    std::vector<std::pair<std::string, udp::endpoint>> all;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
      std::array<char, 2048> buffer;
      udp::endpoint from;
      std::error_code ec;
      const std::size_t length = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      all.emplace_back(std::string(buffer.data(), length), from);
      last = std::chrono::steady_clock::now();
    }
    return all;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

std::string reversed(std::string text) { return {text.rbegin(), text.rend()}; }

std::set<std::string> payloads(const std::vector<std::pair<std::string, udp::endpoint>>& received) {
  std::set<std::string> texts;
  for (const auto& [text, from] : received) {
    EXPECT_EQ(from, kGameServer);
    texts.insert(text);
  }
  return texts;
}

// The system's interceptor, noting the threads that took a caught datagram from it and that injected
// replies into it.
class ThreadNotingInterceptor final : public client::Interceptor {
 public:
  explicit ThreadNotingInterceptor(std::shared_ptr<client::Interceptor> system) : system_(std::move(system)) {}

  Result<client::InterceptedDatagram, client::InterceptorError> recv_intercepted(
      std::span<std::uint8_t> buffer) override {
    auto read = system_->recv_intercepted(buffer);
    if (read) {
      note(readers_);
    }
    return read;
  }
  Result<void, client::InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                      const udp::endpoint& from) override {
    note(injectors_);
    return system_->inject_reply(payload, from);
  }
  void shutdown() override { system_->shutdown(); }
  std::optional<platform::TunnelAdapter::Readiness> readiness() const override { return system_->readiness(); }

  std::set<std::thread::id> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  std::set<std::thread::id> injectors() const {
    std::lock_guard lock(mutex_);
    return injectors_;
  }

 private:
  void note(std::set<std::thread::id>& threads) {
    std::lock_guard lock(mutex_);
    threads.insert(std::this_thread::get_id());
  }

  const std::shared_ptr<client::Interceptor> system_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> readers_;
  std::set<std::thread::id> injectors_;
};

// The daemon's side of the road with the tunnel switched on (SET_OPTIMIZATION true and SYNC_ROUTES, as the
// request handler runs them), on the threads the daemon starts.
struct Road {
  explicit Road(std::string redundancy) {
    env = {{"RELAY_SERVER_A", endpoint_text(relays.a().endpoint())},
           {"RELAY_SERVER_B", endpoint_text(relays.b().endpoint())},
           {"RELAY_PUBLIC_KEY", relays.public_key_hex()},
           {"QUORVANTELIS_REDUNDANCY", std::move(redundancy)}};
    state = DaemonState::create(
        runtime.executor(), runtime.blocking(),
        {.tunnel = {.read_env = [this](std::string_view name) -> std::optional<std::string> {
                      const auto found = env.find(name);
                      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
                    },
                    .discovery = {.resolvers = {}},
                    .make_interceptor = [this](std::string_view name, const asio::ip::address_v4& address)
                        -> Result<std::shared_ptr<client::Interceptor>, client::InterceptorError> {
                      auto system = client::WindowsWintunInterceptor::create(name, address, state->host_routes);
                      if (!system) {
                        return qv::err(std::move(system.error()));
                      }
                      auto noting = std::make_shared<ThreadNotingInterceptor>(std::move(*system));
                      interceptor = noting;
                      return std::shared_ptr<client::Interceptor>(std::move(noting));
                    }},
         .data_path = runtime.data_path()});
  }

  // False when the tunnel did not come up.
  bool start() {
    {
      auto signal = async::make_stop_signal(runtime.executor());
      auto stop_slot = state->tunnel_stop.try_lock();
      state->optimization_active = true;
      (*stop_slot)->emplace(std::move(signal.sender));
      launch_tunnel(state, std::move(signal.receiver));
    }
    // The link exists before it is up and addressed: a route added then fails ("Device for nexthop is not
    // up"). The adapter is the tunnel's once it is fully set up.
    const auto adapter_set_up = [&] {
      return !state->interceptor_in_use.with([](const auto& in_use) { return in_use.expired(); });
    };
    if (!tools::wait_until([&] { return client() != nullptr; }) || !tools::wait_until(adapter_set_up)) {
      return false;
    }
    run(sync_routes(state, {kGameServer.address().to_v4()}));
    return true;
  }

  void run(asio::awaitable<void> op) { asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get(); }

  // The published client, taken under the slot's lock: the tunnel and its watchdog hold it now and then.
  std::shared_ptr<client::MultipathClient> client() {
    auto take = [](std::shared_ptr<DaemonState> state) -> asio::awaitable<std::shared_ptr<client::MultipathClient>> {
      const auto slot = co_await state->client_slot->lock();
      co_return slot->value_or(nullptr);
    };
    return asio::co_spawn(runtime.executor(), take(state), asio::use_future).get();
  }

  // A test that ends early still switches the tunnel off: its data path would keep the runtime's threads.
  ~Road() {
    if (state->optimization_active.load()) {
      stop();
    }
  }

  // SET_OPTIMIZATION false, and the tunnel's tasks gone.
  void stop() {
    run(disable_optimization(state));
    EXPECT_TRUE(tools::wait_until([&] { return state.use_count() == 1; }));
  }

  tools::TestRelayPair relays;
  std::map<std::string, std::string, std::less<>> env;
  DaemonRuntime runtime{2, 4};
  std::shared_ptr<DaemonState> state;
  std::weak_ptr<ThreadNotingInterceptor> interceptor;  // the tunnel's, which alone holds the adapter
};

TEST(MainRoad, GameTrafficThroughTheTunnelAndTheWatchdog) {
  QV_RUN_IN_PRIVATE_NETNS();
  client::test::LogCapture log("info");
  Road road("fec");
  auto& relays = road.relays;
  const auto& state = road.state;
  ASSERT_TRUE(road.start());
  EXPECT_TRUE(routed_through_adapter()) << ip({"route", "show"});
  const auto client = road.client();
  ASSERT_TRUE(tools::wait_until([&] { return client->fec_on(); }));

  Game game;
  game.send("hello");
  auto replies = game.receive_all();
  ASSERT_EQ(replies.size(), 1u) << "no reply through the adapter";
  EXPECT_EQ(replies[0], std::make_pair(std::string("olleh"), kGameServer));

  // Every fourth reply lost on the way back: parity rebuilds it.
  relays.a().set_faults({.drop_every_nth_reply = 4});
  relays.b().set_faults({.drop_every_nth_reply = 4});
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "datagram-" + std::to_string(i);
    expected.insert(reversed(text));
    game.send(text);
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(payloads(game.receive_all()), expected);
  EXPECT_GT(relays.a().counters().parity_sent + relays.b().counters().parity_sent, 0u);

  // Each reply sent twice: the game sees it once.
  relays.a().set_faults({.duplicate_replies = true});
  relays.b().set_faults({.duplicate_replies = true});
  expected.clear();
  for (int i = 0; i < 10; ++i) {
    const std::string text = "twice-" + std::to_string(i);
    expected.insert(reversed(text));
    game.send(text);
  }
  const auto once = game.receive_all();
  EXPECT_EQ(once.size(), 10u);
  EXPECT_EQ(payloads(once), expected);

  // Both relays silent: the game goes straight to its server; back: through the tunnel again.
  relays.a().set_faults({.silent = true});
  relays.b().set_faults({.silent = true});
  ASSERT_TRUE(tools::wait_until([&] { return !routed_through_adapter(); }, 10s));
  EXPECT_EQ(log.count_exact(kDaemonTarget,
                            "No relay answers: game traffic goes directly to the game server until they are back"),
            1u);
  EXPECT_TRUE(state->bypass_active);
  relays.a().set_faults({});
  relays.b().set_faults({});
  ASSERT_TRUE(tools::wait_until([&] { return routed_through_adapter(); }, 15s));
  EXPECT_EQ(log.count_exact(kDaemonTarget, "Relays are back: game traffic goes through the tunnel again"), 1u);
  game.receive_all(100ms);
  game.send("again");
  replies = game.receive_all();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().first, "niaga");

  // SET_OPTIMIZATION false.
  road.stop();
  ASSERT_TRUE(tools::wait_until([&] {
    return log.count_exact(kDaemonTarget, "Quorvantelis L3 Interceptor and Multipath tunnel stopped.") == 1;
  }));
  EXPECT_TRUE(tools::wait_until([&] {
    return ip({"link", "show", "Quorvantelis"}) == "(failed)";
  })) << "the adapter outlives its tunnel";
  EXPECT_FALSE(road.client());
  EXPECT_EQ(ip({"route", "show", "203.0.113.9"}), "");

  // The relays stood in for the game server: nothing was ever sent to it.
  for (auto* relay : {&relays.a(), &relays.b()}) {
    for (const auto& sent : relay->sent()) {
      EXPECT_TRUE(sent.to.address().is_loopback()) << sent.to;
    }
  }
}

// Where the adapter and the route sockets can be waited on together, one thread carries the game's
// datagrams out and their replies back, in both redundancy modes: no datagram is handed between threads.
TEST(MainRoad, OneThreadCarriesTheDatagramsAndTheirReplies) {
  QV_RUN_IN_PRIVATE_NETNS();
  for (const char* redundancy : {"", "always"}) {
    SCOPED_TRACE(redundancy);
    Road road(redundancy);
    ASSERT_TRUE(road.start());
    Game game;
    for (int i = 0; i < 10; ++i) {
      const std::string text = "turn-" + std::to_string(i);
      game.send(text);
      ASSERT_EQ(payloads(game.receive_all(100ms)), std::set{reversed(text)});
    }
    {
      const auto interceptor = road.interceptor.lock();
      ASSERT_TRUE(interceptor);
      const std::set<std::thread::id> readers = interceptor->readers();
      EXPECT_EQ(readers.size(), 1u);
      EXPECT_EQ(interceptor->injectors(), readers) << "a reply was injected by another thread than the reader";
    }
    road.stop();
  }
}

}  // namespace
}  // namespace qv::daemon

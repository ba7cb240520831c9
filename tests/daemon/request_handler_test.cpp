#include "daemon/request_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "daemon/daemon_test_support.hpp"
#include "daemon/handler_fixture.hpp"
#include "platform/host_route_commands.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using std::chrono::milliseconds;
using test::kConflictScript;
using test::powershell;

class RequestHandlerTest : public test::HandlerFixture {};

TEST_F(RequestHandlerTest, RepliesCarryTheRequestsTextAndFreshFlags) {
  auto state = make_state(false);
  // The whole text is compared, so field order counts, as does the absence of fields that have no
  // value; the unknown key is ignored.
  EXPECT_EQ(reply_to(state, R"({"cmd":"PING","anything":[1]})"),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"message":"PONG"})");
  elevated = true;  // queried anew for every reply, not taken from the state
  EXPECT_EQ(reply_to(state, R"({"cmd":"PING"})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"message":"PONG"})");
  EXPECT_FALSE(state->is_root);

  // 70000 is above 65535 and must be refused, not cut down to 16 bits, which would give port 4464.
  const auto bad = reply_json(state, R"({"cmd":"SYNC_GAME_PORTS","ports":[70000]})");
  EXPECT_EQ(bad["status"], "error");
  const std::string message = bad["message"];
  EXPECT_TRUE(message.starts_with("Invalid command: ")) << message;
  EXPECT_NE(message.find("unsigned 16-bit integer"), std::string::npos) << message;
  EXPECT_EQ(reply_json(state, "")["status"], "error");

  EXPECT_EQ(reply_to(state, R"({"cmd":"STATUS"})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false})");
  EXPECT_EQ(reply_json(state, R"({"cmd":"SYNC_GAME_PIDS","pids":[1,2]})")["message"], "Game processes synchronized");
  EXPECT_TRUE(processes->command_lines().empty());
}

TEST_F(RequestHandlerTest, StatusCopiesTheTunnelStatisticsWhileAClientExists) {
  auto state = make_state(false);
  // Different ports let a mix-up of the two routes show; port 0 lets the system pick a free local
  // port.
  client::MultipathOptions options;
  options.route_a = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40001);
  options.route_b = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40002);
  options.bind_address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto client = client::MultipathClient::create(runtime.executor(), options);
  ASSERT_TRUE(client.has_value());
  // The lock has to be awaited, so this runs as a coroutine. Its temporary guard goes at the end
  // of the statement, which frees the slot before STATUS is asked.
  runtime.run(
      [](std::shared_ptr<DaemonState> state, std::shared_ptr<client::MultipathClient> client) -> asio::awaitable<void> {
        *co_await state->client_slot->lock() = client;
      }(state, *client));
  state->bypass_active = true;
  state->optimization_active = true;

  auto reply = reply_json(state, R"({"cmd":"STATUS"})");
  ASSERT_TRUE(reply.contains("multipath_stats")) << reply.dump();
  EXPECT_FALSE(reply.contains("message"));
  const auto& stats = reply["multipath_stats"];
  EXPECT_EQ(stats["route_a"], "127.0.0.1:40001");
  EXPECT_EQ(stats["route_b"], "127.0.0.1:40002");
  EXPECT_TRUE(stats["direct_rtt_ms"].is_null());
  EXPECT_EQ(stats["bypass"], true);
  EXPECT_EQ(stats.size(), 18u);

  // Microseconds become milliseconds with the fraction kept: 21500 / 1000 = 21.5, which a double
  // holds exactly.
  state->last_destination->direct_rtt_us = 21'500;
  EXPECT_EQ(reply_json(state, R"({"cmd":"STATUS"})")["multipath_stats"]["direct_rtt_ms"], 21.5);
}

TEST_F(RequestHandlerTest, GamePortsAreKeptOnlyWhileTheOptimisationIsOn) {
  auto state = make_state(false);
  // Returns a copy made under the lock, so the comparisons hold nothing.
  auto ports = [&] {
    return runtime.run([](std::shared_ptr<DaemonState> state) -> asio::awaitable<std::set<std::uint16_t>> {
      co_return *co_await state->game_ports.lock();
    }(state));
  };
  EXPECT_EQ(reply_json(state, R"({"cmd":"SYNC_GAME_PORTS","ports":[3074]})")["message"], "Game ports synchronized");
  EXPECT_TRUE(ports().empty());
  state->optimization_active = true;
  // The set drops the second 3074. The empty list further down replaces these ports instead of
  // adding to them.
  reply_to(state, R"({"cmd":"SYNC_GAME_PORTS","ports":[3074,3075,3074]})");
  EXPECT_EQ(ports(), (std::set<std::uint16_t>{3074, 3075}));
  reply_to(state, R"({"cmd":"SYNC_GAME_PORTS","ports":[]})");
  EXPECT_TRUE(ports().empty());
}

TEST_F(RequestHandlerTest, SwitchingOnComparesAndStoresUnderTheStopSlot) {
  auto state = make_state(false);
  // While something holds tunnel_stop, the request cannot mark the optimisation on.
  auto held = std::make_shared<std::promise<void>>();
  auto release = held->get_future().share();
  auto hold = [](std::shared_ptr<DaemonState> state, std::shared_future<void> release) -> asio::awaitable<void> {
    auto guard = co_await state->tunnel_stop.lock();
    // Polls with a timer instead of waiting on the future, which would block one of the runtime's
    // threads while the lock is held.
    while (release.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer tick(co_await asio::this_coro::executor, milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  auto holder = asio::co_spawn(runtime.executor(), hold(state, release), asio::use_future);
  // Gives the holder time to take the lock first; otherwise the request could get it and finish.
  std::this_thread::sleep_for(milliseconds(20));
  auto request = asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})"),
                                asio::use_future);
  EXPECT_EQ(request.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(state->optimization_active);
  // Ends the holder's loop; its guard is released as the coroutine ends, and the pending request
  // can take the lock.
  held->set_value();
  holder.get();
  EXPECT_EQ(nlohmann::json::parse(request.get())["message"], "Optimization set to true");
  EXPECT_TRUE(state->optimization_active);
  EXPECT_EQ(logged("Enabling VOD network-level optimization"), 1u);

  // A second switch-on starts nothing more; the switch-off takes the sender.
  reply_to(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  // The log line comes with each switch-on request, but the generation moves only when the state
  // really changes: it stays 1 here and reaches 2 after the off and on below.
  EXPECT_EQ(state->generation, 1u);
  EXPECT_EQ(logged("Enabling VOD network-level optimization"), 2u);
  EXPECT_EQ(reply_json(state, R"({"cmd":"SET_OPTIMIZATION","enabled":false})")["message"], "Optimization set to false");
  EXPECT_FALSE(state->optimization_active);
  reply_to(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  EXPECT_EQ(state->generation, 2u);
}

TEST_F(RequestHandlerTest, RoutesFollowTheRequestWhileOtherRequestsGoOn) {
  auto state = make_state(false);
  state->host_routes->set_adapter_if_index(7);
  const auto game = asio::ip::make_address_v4("203.0.113.9");
  const auto add = platform::add_host_route_command(game, adapter_address(), kAdapterName, 7);
  EXPECT_EQ(reply_json(state, R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9"]})")["message"], "Routes synchronized");
  EXPECT_TRUE(processes->command_lines().empty());  // the optimisation is off

  state->optimization_active = true;
  std::promise<void> route_may_finish;
  auto latch = route_may_finish.get_future().share();
  processes->set_script([latch](const platform::ProcessRequest&) {
    latch.wait();
    return qv::testing::FakeProcessRunner::output("");
  });
  auto sync = asio::co_spawn(runtime.executor(),
                             answer(state, R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9","10.0.0.1","203.0.113.9"]})"),
                             asio::use_future);
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["message"], "PONG");  // while the route command hangs
  EXPECT_EQ(sync.wait_for(milliseconds(50)), std::future_status::timeout);
  route_may_finish.set_value();
  EXPECT_EQ(nlohmann::json::parse(sync.get())["message"], "Routes synchronized");
  // One route (any old one deleted first) for the public address named twice, none for the private one.
  EXPECT_EQ(processes->command_lines(),
            (std::vector<std::vector<std::string>>{test::line(platform::delete_host_route_command(game, kAdapterName)),
                                                   test::line(add)}));

  EXPECT_EQ(reply_json(state, R"({"cmd":"SAMPLE_PORTS","ports":[]})")["message"], "");
}

}  // namespace
}  // namespace qv::daemon

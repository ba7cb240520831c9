#include "daemon/daemon_main.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "daemon/daemon_test_support.hpp"
#include "daemon/handler_fixture.hpp"
#include "platform/host_route_commands.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using qv::testing::FakeProcessRunner;
using std::chrono::milliseconds;

class ShutdownTest : public test::HandlerFixture {};

TEST_F(ShutdownTest, PutsDnsBackBeforeTheRoutesAndKeepsBothSwitchesLockedUntilTheEnd) {
  auto state = make_state(true);
  processes->set_script([](const platform::ProcessRequest& request) {
    return request.args.back().find("Get-NetIPConfiguration") != std::string::npos
               ? FakeProcessRunner::output("Ethernet|1|\r\n")
               : FakeProcessRunner::output("");
  });
  ASSERT_EQ(reply_json(state, R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");
  const auto routed = asio::ip::make_address_v4("203.0.113.9");
  state->optimization_active = true;
  (*state->routed_ips.try_lock())->insert(routed);
  processes->clear();

  ShutdownHold hold = runtime.run(restore_pc_for_exit(state));
  const auto commands = processes->command_lines();
  const auto restore = std::find(commands.begin(), commands.end(),
                                 test::powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' "
                                                  "-ResetServerAddresses"));
  const auto route_removed = std::find(commands.begin(), commands.end(),
                                       test::line(platform::delete_host_route_command(routed, kAdapterName)));
  ASSERT_NE(restore, commands.end());
  ASSERT_NE(route_removed, commands.end());
  EXPECT_LT(restore, route_removed);
  EXPECT_FALSE(state->dns_active);
  EXPECT_FALSE(state->optimization_active);
  EXPECT_TRUE(test::can_bind(dns_address));

  // Requests are still served, but none redirects DNS or starts a tunnel once the PC is back.
  auto dns = asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":true})"), asio::use_future);
  auto tunnel = asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})"),
                               asio::use_future);
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["message"], "PONG");
  EXPECT_EQ(dns.wait_for(milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(tunnel.wait_for(milliseconds(1)), std::future_status::timeout);
  EXPECT_FALSE(state->dns_active);
  EXPECT_FALSE(state->optimization_active);
  hold = ShutdownHold{};  // (the daemon never gets here: it ends the process while holding them)
  EXPECT_EQ(nlohmann::json::parse(dns.get())["message"], "DNS set to true");
  EXPECT_EQ(nlohmann::json::parse(tunnel.get())["message"], "Optimization set to true");
}

TEST_F(ShutdownTest, RetriesOnlyTheAdaptersAnEarlierRestoreLeft) {
  auto state = make_state(true);
  const auto reset = [](const char* name) {
    return fmt::format("Set-DnsClientServerAddress -InterfaceAlias '{}' -ResetServerAddresses", name);
  };
  processes->set_script([&](const platform::ProcessRequest& request) {
    if (request.args.back().find("Get-NetIPConfiguration") != std::string::npos) {
      return FakeProcessRunner::output("Ethernet|1|\r\nWi-Fi|1|\r\n");
    }
    return FakeProcessRunner::output("", request.args.back() == reset("Wi-Fi") ? 1 : 0);
  });
  ASSERT_EQ(reply_json(state, R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");
  ASSERT_EQ(reply_json(state, R"({"cmd":"SET_DNS","enabled":false})")["status"], "error");
  processes->set_script({});
  processes->clear();

  const ShutdownHold hold = runtime.run(restore_pc_for_exit(state));
  const auto commands = processes->command_lines();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], test::powershell(reset("Wi-Fi")));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), test::powershell(reset("Ethernet"))), 0);
  EXPECT_FALSE(state->dns_active);
  EXPECT_TRUE(test::can_bind(dns_address));
}

TEST_F(ShutdownTest, PutsDnsBackWhileCapturesAndAHungRouteCommandAreInFlight) {
  // Programs that hang until the test lets them go (well within their time limits, which would end them).
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hanging{0};
  const auto hang = [&] {
    ++hanging;
    released.wait();
    --hanging;
    return FakeProcessRunner::output("");
  };
  auto state = make_state(true, [](DaemonStateOptions& options) {
    options.sampler.available = true;
    options.sampler.capture_time = milliseconds(0);
  });
  const auto routed = asio::ip::make_address_v4("203.0.113.9");
  const auto route_delete = test::line(platform::delete_host_route_command(routed, kAdapterName));
  const auto restore = test::powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses");
  processes->set_script([&](const platform::ProcessRequest& request) {
    if (request.program == "pktmon" && request.args[0] == "start") {
      return hang();  // a capture that does not come back
    }
    if (test::line(request) == route_delete) {
      return hang();
    }
    return FakeProcessRunner::output(
        request.args.back().find("Get-NetIPConfiguration") != std::string::npos ? "Ethernet|1|\r\n" : "");
  });
  ASSERT_EQ(reply_json(state, R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");
  state->optimization_active = true;

  // Seven captures (one pool thread short of the daemon's eight) and a route change that hangs.
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 7; ++i) {
    requests.push_back(asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SAMPLE_PORTS","ports":[3074]})"),
                                      asio::use_future));
  }
  requests.push_back(asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9"]})"),
                                    asio::use_future));
  // One capture at a time, and the route. (No ASSERT until the programs are let go: they must end first.)
  EXPECT_TRUE(tools::wait_until([&] { return hanging == 2; }));

  auto shutdown = asio::co_spawn(runtime.executor(), restore_pc_for_exit(state), asio::use_future);
  const auto restored = [&] {
    const auto commands = processes->command_lines();
    return std::find(commands.begin(), commands.end(), restore) != commands.end();
  };
  EXPECT_TRUE(tools::wait_until(restored)) << "the DNS restore waited behind the captures";
  EXPECT_TRUE(tools::wait_until([&] { return !state->dns_active; }));
  EXPECT_TRUE(test::can_bind(dns_address));
  // The switch-off waits for the route command.
  EXPECT_EQ(shutdown.wait_for(milliseconds(100)), std::future_status::timeout);

  release.set_value();
  const ShutdownHold hold = shutdown.get();
  EXPECT_FALSE(state->optimization_active);
  for (auto& request : requests) {
    EXPECT_EQ(nlohmann::json::parse(request.get())["status"], "ok");
  }
}

}  // namespace
}  // namespace qv::daemon

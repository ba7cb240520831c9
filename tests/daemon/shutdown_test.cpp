#include "daemon/daemon_main.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "daemon/daemon_test_support.hpp"
#include "daemon/handler_fixture.hpp"
#include "platform/host_route_commands.hpp"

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

}  // namespace
}  // namespace qv::daemon

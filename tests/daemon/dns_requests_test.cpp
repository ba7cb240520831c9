#include "daemon/dns_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "daemon/handler_fixture.hpp"
#include "platform/os_error.hpp"
#include "smartdns/server.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using qv::testing::FakeProcessRunner;
using std::chrono::milliseconds;
using test::can_bind;
using test::kConflictScript;
using test::kRedirectScript;
using test::kResetAllScript;
using test::powershell;
using Lines = std::vector<std::vector<std::string>>;

bool is_snapshot(const platform::ProcessRequest& request) {
  return !request.args.empty() && request.args.back().find("Get-NetIPConfiguration") != std::string::npos;
}

class DnsRequestsTest : public test::HandlerFixture {
 protected:
  std::string message_of(const std::shared_ptr<DaemonState>& state, bool enabled) {
    return reply_json(state, fmt::format(R"({{"cmd":"SET_DNS","enabled":{}}})", enabled))["message"];
  }
  // The snapshot command prints two adapters: one with static servers, one from DHCP.
  void answer_snapshot_with_two_adapters() {
    processes->set_script([](const platform::ProcessRequest& request) {
      return is_snapshot(request) ? FakeProcessRunner::output("Ethernet|2|192.0.2.53,192.0.2.54\r\nWi-Fi|1|\r\n")
                                  : FakeProcessRunner::output("");
    });
  }
};

TEST_F(DnsRequestsTest, ElevatedOnAndOffRedirectsAndRestoresTheAdapters) {
  auto state = make_state(true);
  answer_snapshot_with_two_adapters();
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_TRUE(state->dns_active);
  EXPECT_FALSE(can_bind(dns_address));  // the forwarder listens
  const auto commands = processes->command_lines();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], powershell(kConflictScript));
  EXPECT_TRUE(is_snapshot(processes->requests()[1]));
  EXPECT_EQ(commands[2], powershell(kRedirectScript));
  EXPECT_EQ(logged("Taking snapshot of Windows active network adapter DNS settings"), 1u);
  EXPECT_EQ(logged("Configuring Windows active adapters to use local SmartDNS (127.0.0.1)"), 1u);
  EXPECT_EQ(logged("System DNS redirected to Quorvantelis SmartDNS"), 1u);

  // Already on: answered at once.
  processes->clear();
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_TRUE(processes->command_lines().empty());

  // Off: the server's address is free again by the time the reply comes, and each adapter is put back.
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_FALSE(state->dns_active);
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_EQ(processes->command_lines(),
            (Lines{powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses "
                              "@('192.0.2.53','192.0.2.54')"),
                   powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses")}));

  // On again takes a fresh snapshot and binds again; without one, off resets every adapter that is up.
  processes->clear();
  processes->set_script({});
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_EQ(processes->command_lines().size(), 3u);
  processes->clear();
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kResetAllScript)}));
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines().size(), 1u);  // nothing redirected, nothing to put back
}

TEST_F(DnsRequestsTest, RefusalsChangeNothing) {
  auto state = make_state(true);
  // Another forwarder named smartdns runs.
  processes->set_script([](const platform::ProcessRequest& request) {
    return request.args.back() == kConflictScript ? FakeProcessRunner::output("4242\r\n")
                                                  : FakeProcessRunner::output("");
  });
  auto reply = reply_json(state, R"({"cmd":"SET_DNS","enabled":true})");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], "SmartDNS integrado não ativado: SmartDNS já está em execução neste sistema.");
  EXPECT_EQ(logged("WARN quorvantelis_daemon: Built-in SmartDNS not enabled: SmartDNS já está em execução neste "
                   "sistema"),
            1u);
  EXPECT_FALSE(state->dns_active);
  EXPECT_EQ(processes->command_lines().size(), 1u);

  // The port is taken by another program.
  processes->set_script({});
  processes->clear();
  asio::io_context context;
  asio::ip::udp::socket squatter(context, dns_address);
  reply = reply_json(state, R"({"cmd":"SET_DNS","enabled":true})");
  EXPECT_EQ(reply["status"], "error");
  asio::ip::udp::socket second(context, dns_address.protocol());
  std::error_code bind_error;
  second.bind(dns_address, bind_error);
  const std::string expected_reason = os_error_text(bind_error);
  EXPECT_EQ(reply["message"], fmt::format("Não foi possível iniciar o SmartDNS em 127.0.0.1:{}: {}", dns_address.port(),
                                          expected_reason));
  EXPECT_EQ(logged(fmt::format("Failed to bind SmartDNS on 127.0.0.1:{}: {}", dns_address.port(), expected_reason)),
            1u);
  EXPECT_FALSE(state->dns_active);
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kConflictScript)}));
}

TEST_F(DnsRequestsTest, WithoutElevationOnlyTheFlagChanges) {
  auto state = make_state(false);
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_EQ(logged("Not running as root/admin: cannot configure DNS"), 1u);
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kConflictScript)}));
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["dns_active"], true);
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines().size(), 1u);
  EXPECT_FALSE(state->dns_active);
}

TEST_F(DnsRequestsTest, OneDnsOperationAtATimeWhileOtherRequestsGoOn) {
  auto state = make_state(true);
  std::promise<void> snapshot_may_finish;
  auto latch = snapshot_may_finish.get_future().share();
  std::atomic<bool> snapshot_started{false};
  processes->set_script([&, latch](const platform::ProcessRequest& request) {
    if (is_snapshot(request)) {
      snapshot_started = true;
      latch.wait();
      return FakeProcessRunner::output("Ethernet|1|\r\n");
    }
    return FakeProcessRunner::output("");
  });
  auto on = asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":true})"), asio::use_future);
  ASSERT_TRUE(tools::wait_until([&] { return snapshot_started.load(); }));
  auto off =
      asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":false})"), asio::use_future);

  // PING is answered while both wait; the switch-off does not overtake the switch-on.
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["message"], "PONG");
  EXPECT_EQ(off.wait_for(milliseconds(100)), std::future_status::timeout);
  snapshot_may_finish.set_value();
  EXPECT_EQ(nlohmann::json::parse(on.get())["message"], "DNS set to true");
  EXPECT_EQ(nlohmann::json::parse(off.get())["message"], "DNS set to false");

  const auto commands = processes->command_lines();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2], powershell(kRedirectScript));
  EXPECT_EQ(commands[3], powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses"));
  EXPECT_FALSE(state->dns_active);
  EXPECT_TRUE(can_bind(dns_address));
}

// A race that is sending its answer holds the forwarder's sockets a moment longer than the server's task
// lives. The switch-off answers only once they are closed, so that switching on again can bind at once.
TEST_F(DnsRequestsTest, OffAnswersOnlyOnceTheServersSocketsAreClosed) {
  auto state = make_state(true);
  auto bound = smartdns::bind_smartdns_socket(state->executor, dns_address);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  auto held_by_a_race = std::make_shared<smartdns::SmartDnsSockets>(std::move(*bound));
  auto serving = []() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  **state->smartdns_task.try_lock() =
      SmartDnsTask{async::spawn(runtime.executor(), serving()), held_by_a_race->closed()};
  state->dns_active = true;

  auto off =
      asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":false})"), asio::use_future);
  EXPECT_EQ(off.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(can_bind(dns_address));
  held_by_a_race.reset();
  EXPECT_EQ(nlohmann::json::parse(off.get())["message"], "DNS set to false");
  EXPECT_TRUE(can_bind(dns_address));
}

TEST_F(DnsRequestsTest, OffFreesTheAddressEvenWithQueriesInFlight) {
  // An upstream that never answers keeps a query waiting inside the forwarder.
  asio::io_context context;
  asio::ip::udp::socket silent(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto state = make_state(true, [&](DaemonStateOptions& options) {
    options.smartdns.upstreams = smartdns::Endpoints{silent.local_endpoint()};
  });
  ASSERT_EQ(message_of(state, true), "DNS set to true");
  asio::ip::udp::socket client(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'g', 'a', 'm', 'e', 0, 0, 1, 0, 1};
  client.send_to(asio::buffer(query), dns_address);
  std::uint8_t forwarded[512];
  asio::ip::udp::endpoint forwarder;
  const std::size_t size = silent.receive_from(asio::buffer(forwarded), forwarder);  // the query is now in flight

  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_EQ(message_of(state, true), "DNS set to true");

  // The old server's race outlives the server until its upstream answers; answered now, it ends before
  // the runtime goes, instead of holding its frame past the end of the test.
  forwarded[2] = 0x81;
  forwarded[3] = 0x80;
  silent.send_to(asio::buffer(forwarded, size), forwarder);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv::daemon

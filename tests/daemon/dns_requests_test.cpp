#include "daemon/dns_requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>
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

// The script is recognised by one cmdlet name inside it, not by its full text; the empty check
// comes first because back() on an empty vector is undefined.
bool is_snapshot(const platform::ProcessRequest& request) {
  return !request.args.empty() && request.args.back().find("Get-NetIPConfiguration") != std::string::npos;
}

// What Windows PowerShell prints for `text`: UTF-8 when the script set its output encoding first, otherwise
// the console's code page, 850 on a pt-BR PC (only the letters these tests use are mapped).
std::string printed_by_powershell(const platform::ProcessRequest& request, std::string_view text) {
  if (request.args.back().starts_with(test::kUtf8Output)) {
    return std::string(text);
  }
  std::string cp850;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\xC3\xA3") {  // ã
      cp850.push_back('\xC6');
      ++i;
    } else {
      cp850.push_back(text[i]);
    }
  }
  return cp850;
}

// True when the forwarder answers a query (an AAAA query, which it answers itself) within a second.
bool forwarder_answers(const asio::ip::udp::endpoint& forwarder) {
  asio::io_context context;
  asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t query[] = {0x43, 0x21, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'g', 'a', 'm', 'e', 0, 0, 28, 0, 1};
  socket.send_to(asio::buffer(query), forwarder);
  std::uint8_t answer[512];
  std::size_t got = 0;
  socket.async_receive(asio::buffer(answer), [&](std::error_code error, std::size_t size) { got = error ? 0 : size; });
  context.run_for(std::chrono::seconds(1));
  return got > 12 && answer[0] == 0x43 && answer[1] == 0x21;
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
  // An adapter printed with servers gets that list back, one with nothing after the last bar is
  // reset, and both follow the order in which the snapshot printed them.
  EXPECT_EQ(processes->command_lines(),
            (Lines{powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses "
                              "@('192.0.2.53','192.0.2.54')"),
                   powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses")}));

  // On again takes a fresh snapshot and binds again; a snapshot that lists no adapter is undone by resetting
  // every adapter that is up.
  processes->clear();
  // With the script gone, the snapshot names no adapter. The reset of all adapters expected below
  // also shows that the two from the first round were not kept.
  processes->set_script({});
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_EQ(processes->command_lines().size(), 3u);
  processes->clear();
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kResetAllScript)}));
  // The list is not cleared before this second switch-off, so a count still at one means that it
  // ran no command.
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines().size(), 1u);  // nothing redirected, nothing to put back
}

TEST_F(DnsRequestsTest, RefusalsChangeNothing) {
  auto state = make_state(true);
  // Another forwarder named smartdns runs.
  processes->set_script([](const platform::ProcessRequest& request) {
    // A printed process id makes the switch-on stop; empty output lets it go on, as in the other
    // tests.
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
  // The system's wording differs between platforms and languages, so the same failing bind is made
  // here to learn the text the reply must carry.
  asio::ip::udp::socket second(context, dns_address.protocol());
  std::error_code bind_error;
  second.bind(dns_address, bind_error);
  const std::string expected_reason = os_error_text(bind_error);
  EXPECT_EQ(reply["message"], fmt::format("Não foi possível iniciar o SmartDNS em 127.0.0.1:{}: {}", dns_address.port(),
                                          expected_reason));
  EXPECT_EQ(logged(fmt::format("Failed to bind SmartDNS on 127.0.0.1:{}: {}", dns_address.port(), expected_reason)),
            1u);
  EXPECT_FALSE(state->dns_active);
  // Only the conflict check ran: the bind comes before the snapshot and the redirect, so a taken
  // port leaves the adapters untouched.
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kConflictScript)}));
}

TEST_F(DnsRequestsTest, WithoutElevationOnIsRefused) {
  auto state = make_state(false);
  const auto reply = reply_json(state, R"({"cmd":"SET_DNS","enabled":true})");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], "SmartDNS integrado não ativado: o serviço não está em execução como administrador.");
  EXPECT_EQ(reply["dns_active"], false);
  EXPECT_EQ(logged("WARN quorvantelis_daemon: Not running as root/admin: cannot configure DNS"), 1u);
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kConflictScript)}));
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["dns_active"], false);
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines().size(), 1u);
}

TEST_F(DnsRequestsTest, ASnapshotThatFailsRedirectsNothing) {
  struct Case {
    FakeProcessRunner::Result snapshot;
    const char* reason;
  };
  const Case cases[] = {
      {FakeProcessRunner::start_failure(), "The system cannot find the file specified. (os error 2)"},
      {FakeProcessRunner::output("Ethernet|2|192.0.2.53\r\n", 1), "exit code: 1"},
  };
  for (const auto& c : cases) {
    auto state = make_state(true);
    (*state->dns_snapshot.try_lock())->push_back({"Stale", {"192.0.2.1"}, true});
    processes->clear();
    processes->set_script([&](const platform::ProcessRequest& request) {
      return is_snapshot(request) ? c.snapshot : FakeProcessRunner::output("");
    });
    const auto reply = reply_json(state, R"({"cmd":"SET_DNS","enabled":true})");
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["message"], fmt::format("SmartDNS integrado não ativado: não foi possível ler as configurações "
                                            "de DNS dos adaptadores ({}).",
                                            c.reason));
    EXPECT_EQ(reply["dns_active"], false);
    EXPECT_EQ(logged(fmt::format("WARN quorvantelis_daemon: Failed to take a snapshot of the adapters' DNS "
                                 "settings: {}",
                                 c.reason)),
              1u);
    const auto commands = processes->command_lines();
    ASSERT_EQ(commands.size(), 2u);  // the conflict check and the snapshot: no redirect
    EXPECT_TRUE(is_snapshot(processes->requests()[1]));
    EXPECT_TRUE(can_bind(dns_address));  // the server it had started is gone again
    EXPECT_EQ(**state->dns_snapshot.try_lock(),
              (std::vector<smartdns::DnsSnapshotEntry>{{"Stale", {"192.0.2.1"}, true}}));

    processes->clear();
    EXPECT_EQ(message_of(state, false), "DNS set to false");  // nothing was redirected, nothing is put back
    EXPECT_TRUE(processes->command_lines().empty());
  }
}

TEST_F(DnsRequestsTest, AFailedRestoreKeepsTheForwarderAndIsRetriedForWhatIsLeft) {
  auto state = make_state(true);
  const std::string restore_ethernet =
      "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('192.0.2.53','192.0.2.54')";
  const std::string reset_wifi = "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses";
  std::atomic<int> ethernet_failures{1};
  processes->set_script([&](const platform::ProcessRequest& request) {
    if (is_snapshot(request)) {
      return FakeProcessRunner::output("Ethernet|2|192.0.2.53,192.0.2.54\r\nWi-Fi|1|\r\n");
    }
    if (request.args.back() == restore_ethernet && ethernet_failures-- > 0) {
      return FakeProcessRunner::output("", 1);  // Set-DnsClientServerAddress wrote its error and failed
    }
    return FakeProcessRunner::output("");
  });
  ASSERT_EQ(message_of(state, true), "DNS set to true");
  processes->clear();

  auto reply = reply_json(state, R"({"cmd":"SET_DNS","enabled":false})");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], "Não foi possível restaurar o DNS destes adaptadores: Ethernet");
  EXPECT_EQ(reply["dns_active"], true);
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(restore_ethernet), powershell(reset_wifi)}));
  EXPECT_EQ(logged("System DNS restored to default ISP/gateway"), 0u);
  // Ethernet still points at 127.0.0.1, where the forwarder goes on answering.
  EXPECT_TRUE(forwarder_answers(dns_address));
  EXPECT_EQ(message_of(state, true), "DNS set to true");  // still on: answered at once

  processes->clear();
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(restore_ethernet)}));
  EXPECT_FALSE(state->dns_active);
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_EQ(logged("System DNS restored to default ISP/gateway"), 1u);
}

TEST_F(DnsRequestsTest, AnAdapterNameOutsideAsciiComesBackIntact) {
  auto state = make_state(true);
  processes->set_script([](const platform::ProcessRequest& request) {
    return FakeProcessRunner::output(
        is_snapshot(request) ? printed_by_powershell(request, "Conex\xC3\xA3o Local* 10|1|\r\n") : "");
  });
  ASSERT_EQ(message_of(state, true), "DNS set to true");
  processes->clear();
  ASSERT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines(),
            (Lines{powershell("Set-DnsClientServerAddress -InterfaceAlias 'Conex\xC3\xA3o Local* 10' "
                              "-ResetServerAddresses")}));
}

TEST_F(DnsRequestsTest, WhereAdaptersHaveNoDnsStepsOnlyTheForwarderGoesOnAndOff) {
  auto state = make_state(true, [](DaemonStateOptions& options) { options.smartdns.adapter_dns = false; });
  EXPECT_EQ(message_of(state, true), "DNS set to true");
  EXPECT_TRUE(forwarder_answers(dns_address));
  EXPECT_EQ(processes->command_lines(), (Lines{powershell(kConflictScript)}));
  EXPECT_EQ(logged("Taking snapshot"), 0u);
  EXPECT_EQ(message_of(state, false), "DNS set to false");
  EXPECT_EQ(processes->command_lines().size(), 1u);
  EXPECT_TRUE(can_bind(dns_address));
  EXPECT_FALSE(state->dns_active);
}

TEST_F(DnsRequestsTest, OneDnsOperationAtATimeWhileOtherRequestsGoOn) {
  auto state = make_state(true);
  // Lets the test hold the snapshot open: the script waits on the shared future until set_value,
  // which keeps the switch-on half done.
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
  // Spawned instead of sent through reply_json, which would block this thread until the held
  // snapshot ended.
  auto on = asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":true})"), asio::use_future);
  // The switch-off may be sent only once the switch-on is inside its operation; otherwise it could
  // go first and the order checked below would not hold.
  ASSERT_TRUE(tools::wait_until([&] { return snapshot_started.load(); }));
  auto off =
      asio::co_spawn(runtime.executor(), answer(state, R"({"cmd":"SET_DNS","enabled":false})"), asio::use_future);

  // PING is answered while both wait; the switch-off does not overtake the switch-on.
  EXPECT_EQ(reply_json(state, R"({"cmd":"PING"})")["message"], "PONG");
  // The switch-off must still be unanswered here. A slow machine cannot make this check fail, as
  // the snapshot is released only on the next line.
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
  // make_state calls this after setting its own defaults, so the silent socket replaces the empty
  // upstream list.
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
  // The rest of the datagram goes back as it came, so it still matches the query the forwarder
  // sent.
  forwarded[3] = 0x80;
  silent.send_to(asio::buffer(forwarded, size), forwarder);
  // Nothing here signals the end of that work, so a fixed wait gives it time before the fixture is
  // torn down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv::daemon

#include "platform/tunnel_adapter.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "client/host_routes.hpp"
#include "client/wintun_interceptor.hpp"
#include "platform/program_time_limits.hpp"
#include "platform/readiness_wait.hpp"
#include "support/netns.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// An ip command that cannot be run gives empty text, which makes the find checks below fail.
std::string ip_output(std::vector<std::string> args) {
  const auto done = run_process("ip", args);
  return done ? done->stdout_bytes : std::string();
}

TunnelAdapterOptions options() { return {.name = "Quorvantelis", .address = asio::ip::make_address_v4("10.8.0.2")}; }

TEST(TunAdapter, AddressMtuIndexAndOneHolderAtATime) {
  QV_RUN_IN_PRIVATE_NETNS();
  auto adapter = open_tunnel_adapter(options());
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  EXPECT_NE(ip_output({"-o", "-4", "addr", "show", "dev", "Quorvantelis"}).find("inet 10.8.0.2/24"), std::string::npos);
  const std::string link = ip_output({"-o", "link", "show", "dev", "Quorvantelis"});
  EXPECT_NE(link.find("mtu 1452"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ((*adapter)->interface_index(), if_nametoindex("Quorvantelis"));

  const auto second = open_tunnel_adapter(options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Failed to create/open Wintun adapter: Device or resource busy (os error 16)");

  // The kernel sends packets of its own into a new device (IPv6 neighbour discovery), so the reader takes
  // whatever comes until the wake-up ends its wait.
  auto blocked = std::async(std::launch::async, [&] {
    for (;;) {
      auto received = (*adapter)->receive([](auto) {});
      if (!received) {
        return received;
      }
    }
  });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  (*adapter)->wake();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get().error().text, "The session is shutting down");

  adapter->reset();
  EXPECT_TRUE(open_tunnel_adapter(options()).has_value()) << "the device is free once its holder is gone";
}

// What a thread that waits on the adapter beside other sources relies on: once a handle has shown, receive()
// returns without waiting.
TEST(TunAdapter, ItsHandlesShowAWaitingPacketAndTheWake) {
  QV_RUN_IN_PRIVATE_NETNS();
  auto adapter = open_tunnel_adapter(options());
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  const auto handles = (*adapter)->readiness();
  ASSERT_TRUE(handles);
  const std::array<WaitHandle, 2> sources{handles->packets, handles->woken};
  auto wait = ReadinessWait::create(sources);
  ASSERT_TRUE(wait);
  std::array<bool, 2> ready{};

  // Into the adapter's own network: the kernel hands it to the device (after packets of its own, such as
  // neighbour discovery, which are passed over).
  asio::io_context io;
  udp::socket game(io, udp::endpoint(udp::v4(), 0));
  game.send_to(asio::buffer(std::string_view("hello")), udp::endpoint(asio::ip::make_address_v4("10.8.0.5"), 3074));
  bool caught = false;
  for (int i = 0; i < 20 && !caught; ++i) {
    ASSERT_TRUE((*wait)->wait(ready));
    ASSERT_TRUE(ready[0]);
    ASSERT_TRUE((*adapter)->receive([&](std::span<const std::uint8_t> packet) {
      caught = packet.size() >= 5 && std::string_view(reinterpret_cast<const char*>(packet.data() + packet.size() - 5), 5) == "hello";
    }));
  }
  EXPECT_TRUE(caught);

  (*adapter)->wake();
  ASSERT_TRUE((*wait)->wait(ready));
  EXPECT_TRUE(ready[1]);
  Result<void, ReceiveFailure> received;
  while ((received = (*adapter)->receive([](auto) {}))) {
  }
  EXPECT_EQ(received.error().text, "The session is shutting down");
}

TEST(TunAdapter, AddressAndLinkCommands) {
  QV_RUN_IN_PRIVATE_NETNS();
  auto processes = std::make_shared<testing::FakeProcessRunner>();
  auto adapter = open_tunnel_adapter(
      {.name = "Quorvantelis", .address = asio::ip::make_address_v4("10.8.0.2"), .processes = processes});
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  EXPECT_EQ(processes->command_lines(),
            (std::vector<std::vector<std::string>>{{"ip", "addr", "replace", "10.8.0.2/24", "dev", "Quorvantelis"},
                                                   {"ip", "link", "set", "dev", "Quorvantelis", "mtu", "1452", "up"}}));
  for (const auto& request : processes->requests()) {
    EXPECT_EQ(request.options.timeout, kAdapterSetupLimit);
  }
}

TEST(TunAdapter, GameDatagramsAndRepliesThroughTheKernel) {
  QV_RUN_IN_PRIVATE_NETNS();
  auto routes = std::make_shared<client::HostRoutes>();
  auto interceptor =
      client::WindowsWintunInterceptor::create("Quorvantelis", asio::ip::make_address_v4("10.8.0.2"), routes);
  ASSERT_TRUE(interceptor.has_value()) << interceptor.error().message();
  EXPECT_EQ(routes->adapter_if_index(), if_nametoindex("Quorvantelis"));
  const auto game_server = asio::ip::make_address_v4("203.0.113.9");
  ASSERT_TRUE(routes->add_host_route(game_server, asio::ip::make_address_v4("10.8.0.2"), "Quorvantelis").has_value());

  asio::io_context io;
  udp::socket game(io, udp::endpoint(udp::v4(), 0));
  game.send_to(asio::buffer(std::string_view("hello")), udp::endpoint(game_server, 3074));
  std::array<std::uint8_t, 2048> buffer{};
  // The kernel sends its own packets into a new device too (IPv6 neighbour discovery): passed over.
  Result<client::InterceptedDatagram, client::InterceptorError> read = qv::err(client::InterceptorError{});
  // The initial error lets the loop start; at most 20 packets are read.
  for (int i = 0; i < 20 && !read; ++i) {
    read = (*interceptor)->recv_intercepted(buffer);
  }
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->remote, udp::endpoint(game_server, 3074));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + read->length), "hello");

  // The call names only the payload and the sender, so the interceptor has to know the game's
  // local port from the datagram it read above.
  ASSERT_TRUE((*interceptor)
                  ->inject_reply(std::vector<std::uint8_t>{'o', 'l', 'l', 'e', 'h'}, udp::endpoint(game_server, 3074))
                  .has_value());
  // Without blocking, a reply that never arrives ends the loop after 500 tries of 2 ms, about a
  // second, instead of hanging the test.
  game.non_blocking(true);
  std::array<char, 64> reply{};
  udp::endpoint from;
  std::error_code ec = asio::error::would_block;
  std::size_t length = 0;
  for (int i = 0; i < 500 && ec == asio::error::would_block; ++i) {
    length = game.receive_from(asio::buffer(reply), from, 0, ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_FALSE(ec) << ec.message() << ": the kernel did not take the injected packet";
  EXPECT_EQ(std::string(reply.data(), length), "olleh");
  EXPECT_EQ(from, udp::endpoint(game_server, 3074));

  // A TCP connection to the routed server takes the route away.
  asio::ip::tcp::socket coordinator(io);
  coordinator.open(asio::ip::tcp::v4());
  // The handler never runs, as nothing runs io; starting the connection is enough.
  coordinator.async_connect(asio::ip::tcp::endpoint(game_server, 443), [](std::error_code) {});  // sends the SYN
  bool rejected_tcp = false;
  for (int i = 0; i < 20 && !rejected_tcp; ++i) {
    const auto caught = (*interceptor)->recv_intercepted(buffer);
    // Both must hold in one round: the read fails and the route is gone. A failed read that leaves
    // the route in place, as for some other packet, lets the loop go on.
    rejected_tcp = !caught && ip_output({"route", "show", "203.0.113.9"}).empty();
  }
  EXPECT_TRUE(rejected_tcp) << ip_output({"route", "show"});
}

}  // namespace
}  // namespace qv::platform

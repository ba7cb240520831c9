/*
 * Opens real sockets in this process and checks that netstat_table lists them in the layout of
 * Windows netstat. The UDP table then goes through desktop::parse_netstat_udp, the parser that
 * consumes this layout, to show that the two agree on ports and process id.
 */
#include "platform/netstat_table.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/netstat_parsers.hpp"

namespace qv::platform {
namespace {

TEST(NetstatTable, ProcRowsReadLikeWindowsNetstat) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the checks read back from the socket.
  asio::ip::udp::socket connected(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // Connecting a UDP socket sends nothing; it only records a remote address, which then shows in
  // the table.
  connected.connect({asio::ip::make_address_v4("127.0.0.2"), 40000});
  asio::ip::udp::socket v6(io, {asio::ip::udp::v6(), 0});
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // Rows must carry this process's id, or the parser would not find the ports under it.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto runner = system_process_runner();

  const auto udp = netstat_table(NetstatProtocol::Udp, *runner);
  ASSERT_TRUE(udp);
  const auto local_port = connected.local_endpoint().port();
  EXPECT_NE(udp->find(fmt::format("UDP    127.0.0.1:{}", local_port)), std::string::npos) << *udp;
  EXPECT_NE(udp->find(fmt::format("127.0.0.2:40000")), std::string::npos);
  EXPECT_NE(udp->find(fmt::format("[::]:{}", v6.local_endpoint().port())), std::string::npos);
  const auto rows = desktop::parse_netstat_udp(*udp, pid);
  EXPECT_NE(std::find(rows.ports.begin(), rows.ports.end(), local_port), rows.ports.end());
  EXPECT_NE(std::find(rows.ports.begin(), rows.ports.end(), v6.local_endpoint().port()), rows.ports.end());
  EXPECT_TRUE(rows.addresses.empty());  // a loopback remote is not a game server

  const auto tcp = netstat_table(NetstatProtocol::Tcp, *runner);
  ASSERT_TRUE(tcp);
  EXPECT_NE(tcp->find(fmt::format("TCP    127.0.0.1:{}", listener.local_endpoint().port())), std::string::npos);
  EXPECT_NE(tcp->find(fmt::format("LISTENING       {}", pid)), std::string::npos) << *tcp;
}

}  // namespace
}  // namespace qv::platform

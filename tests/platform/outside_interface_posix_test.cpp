/*
 * Checks how the interface outside the program's own adapter is chosen and how a ping is bound to
 * it. The route choice is tested first on fixed tables in the /proc/net/route format, then on the
 * live system with a real ping. The argument to the lookup names the adapter to leave out.
 */
#include "platform/outside_interface.hpp"

#include <gtest/gtest.h>

#include "daemon/direct_probe.hpp"
#include "daemon/ping_time.hpp"
#include "platform/posix/proc_net_route.hpp"
#include "support/fixture.hpp"
#include "support/netns.hpp"

namespace qv::platform {
namespace {

TEST(ProcNetRoute, LowestMetricUsableDefaultOutsideTheAdapter) {
  const std::string table = test::read_fixture("proc_net_route/two_defaults.txt");
  // eth1's default route lacks RTF_UP; the adapter's own has metric 0 and is left out.
  EXPECT_EQ(posix::default_route_device(table, "Quorvantelis"), "eth0");
  // With eth0 left out, the adapter's own route is the one that remains.
  EXPECT_EQ(posix::default_route_device(table, "eth0"), "Quorvantelis");
  EXPECT_EQ(posix::default_route_device("Iface\tDestination\n", "Quorvantelis"), std::nullopt);
  EXPECT_EQ(posix::default_route_device("", "Quorvantelis"), std::nullopt);
}

TEST(DirectPing, BoundToTheOutsideDevice) {
  const auto command = direct_ping_command(asio::ip::make_address_v4("203.0.113.9"),
                                           {"eth0", asio::ip::make_address_v4("192.168.1.20")});
  EXPECT_EQ(command.program, "ping");
  // On this platform the ping is bound by device name, so the interface's address does not appear
  // among the arguments.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-n", "-c", "1", "-W", "1", "-I", "eth0", "203.0.113.9"}));
  EXPECT_TRUE(command.options.capture_stdout);
}

TEST(DirectPing, RealPingThroughLoopbackAndTheDefaultRoute) {
  // A private network namespace starts without a default route, and the route added below does not
  // touch the host.
  QV_RUN_IN_PRIVATE_NETNS();
  EXPECT_EQ(outside_default_interface("Quorvantelis"), std::nullopt);  // only lo, no default route
  const auto output = daemon::ping_once_blocking(*system_process_runner(), asio::ip::address_v4::loopback(),
                                                 {"lo", asio::ip::address_v4::loopback()});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const auto ms = daemon::parse_ping_time_ms(*output);
  ASSERT_TRUE(ms.has_value()) << *output;
  EXPECT_GE(*ms, 0.0);

  const auto added = run_process("ip", std::vector<std::string>{"route", "add", "default", "dev", "lo"});
  ASSERT_TRUE(added && added->exit_code == 0);
  EXPECT_EQ(outside_default_interface("Quorvantelis"), (OutsideInterface{"lo", asio::ip::address_v4::loopback()}));
  // Leaving out the only device with a default route leaves no answer.
  EXPECT_EQ(outside_default_interface("lo"), std::nullopt);
}

}  // namespace
}  // namespace qv::platform

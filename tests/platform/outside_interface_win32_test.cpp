#include "platform/outside_interface.hpp"

#include <windows.h>
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(DirectPingWin32, BoundToTheOutsideAddress) {
  const auto command = direct_ping_command(asio::ip::make_address_v4("203.0.113.9"),
                                           {"Ethernet", asio::ip::make_address_v4("192.168.1.20")});
  EXPECT_EQ(command.program, "ping");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-n", "1", "-w", "1000", "-S", "192.168.1.20", "203.0.113.9"}));
  EXPECT_TRUE(command.options.capture_stdout);
  EXPECT_FALSE(command.options.no_console_window);
}

TEST(OutsideInterfaceWin32, ReadsTheRouteTable) {
  // Wine's route table depends on the machine (and its metrics are all 0 there); the lookup must hold up,
  // find an interface whenever there is a default route, and never name the adapter.
  MIB_IPFORWARD_TABLE2* routes = nullptr;
  ASSERT_EQ(::GetIpForwardTable2(AF_INET, &routes), static_cast<DWORD>(NO_ERROR));
  bool any_default = false;
  for (ULONG i = 0; i < routes->NumEntries; ++i)
    any_default = any_default || routes->Table[i].DestinationPrefix.PrefixLength == 0;
  ::FreeMibTable(routes);

  const auto outside = outside_default_interface("Quorvantelis");
  EXPECT_EQ(outside.has_value(), any_default);
  if (outside) {
    EXPECT_NE(outside->name, "Quorvantelis");
    EXPECT_FALSE(outside->name.empty());
    EXPECT_FALSE(outside->address.is_unspecified());
    // Leaving out the interface it found finds another one, or none.
    const auto other = outside_default_interface(outside->name);
    EXPECT_TRUE(!other || other->name != outside->name);
  }
}

}  // namespace
}  // namespace qv::platform

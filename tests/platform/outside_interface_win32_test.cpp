#include "platform/outside_interface.hpp"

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
  // Wine's route table depends on the machine; the lookup must hold up and never name the adapter.
  const auto outside = outside_default_interface("Quorvantelis");
  if (outside) {
    EXPECT_NE(outside->name, "Quorvantelis");
    EXPECT_FALSE(outside->address.is_unspecified());
  }
}

}  // namespace
}  // namespace qv::platform

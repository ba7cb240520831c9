/*
 * Gives one client an IPv4 relay on route A and an IPv6 relay on route B, and checks that the
 * configured bind address is used only by the socket whose relay shares its family, the other
 * taking its own family's wildcard.
 */
#include <gtest/gtest.h>

#include "client/loopback_fixture.hpp"
#include "client/multipath_client.hpp"

namespace qv::client {
namespace {

TEST(RouteSocketFamily, EachRouteBindsItsRelaysFamily) {
  test::Runtime runtime(1);
  const UdpEndpoint v4_relay(asio::ip::address_v4::loopback(), 4433);
  const UdpEndpoint v6_relay(asio::ip::address_v6::loopback(), 4433);
  struct Case {
    UdpEndpoint bind;
    asio::ip::address bound_a;
    asio::ip::address bound_b;
  };
  // In the second case route A keeps the IPv4 loopback address, while route B cannot use it and
  // binds the IPv6 wildcard.
  const Case cases[] = {
      {{asio::ip::address_v4::any(), 0}, asio::ip::address_v4::any(), asio::ip::address_v6::any()},
      {{asio::ip::address_v4::loopback(), 0}, asio::ip::address_v4::loopback(), asio::ip::address_v6::any()},
  };
  for (const auto& c : cases) {
    MultipathOptions options;
    options.route_a = v4_relay;
    options.route_b = v6_relay;
    options.bind_address = c.bind;
    auto client = MultipathClient::create(runtime.executor(), std::move(options));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ((*client)->socket(Route::A).local_endpoint().address(), c.bound_a);
    EXPECT_EQ((*client)->socket(Route::B).local_endpoint().address(), c.bound_b);
  }
}

}  // namespace
}  // namespace qv::client

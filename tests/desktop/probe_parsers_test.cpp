#include "desktop/probe_parsers.hpp"

#include <gtest/gtest.h>

#include "fixture_text.hpp"

namespace qv::desktop {
namespace {

using test::fixture_text;

TEST(PingOutput, CapturedOutputs) {
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_en.txt")), 23u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_ptbr.txt")), 31u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_en_lt1.txt")), 1u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_ptbr_lt1.txt")), 1u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_en_timeout.txt")), 0u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_iputils.txt")), 18u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_iputils_fast.txt")), 0u);  // under 0.5 ms: time the connect
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_iputils_fast.txt"), true), 1u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_iputils.txt"), true), 18u);
  EXPECT_EQ(parse_ping_ms(fixture_text("ping_en_timeout.txt"), true), 0u);
  EXPECT_NE(fixture_text("ping_ptbr.txt").find("Estat\uFFFDsticas"), std::string::npos);
}

TEST(PingOutput, MarkersAndNumbers) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"time=23ms", 23},
      {"TIME=23MS", 23},
      {"Tempo=23ms", 23},
      {"time=12.5ms", 13},
      {"time=12,5ms", 12},
      {"time=0.4ms", 0},  // 0 ends the reading at once
      {"time=0.4ms tempo=7ms", 0},
      {"time=xms tempo=7ms", 7},  // no number after the first marker: the next one is tried
      {"time=1.2.3ms tempo=7ms", 7},
      {"time=.ms time<1ms", 1},
      {"time=xms", 0},
      {"time<1ms", 1},
      {"TEMPO<1MS", 1},
      {"time=99999999999999999999999999999999999999999999ms", 4294967295u},
      {"time=4294967296ms", 4294967295u},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_ping_ms(text), expected) << text;
  }
  // A ping that writes its fastest replies as figures: any figure is a reply, at least 1 ms.
  const std::pair<std::string_view, std::uint32_t> figures_cases[] = {
      {"time=0.013 ms", 1},
      {"time=0.000 ms", 1},
      {"time=0.4ms tempo=7ms", 1},
      {"time=0.6 ms", 1},
      {"time=1.4 ms", 1},
      {"time=23 ms", 23},
      {"time=xms", 0},
      {"", 0},
  };
  for (const auto& [text, expected] : figures_cases) {
    EXPECT_EQ(parse_ping_ms(text, true), expected) << text;
  }
  EXPECT_EQ(numeric_prefix("12.5ms"), "12.5");
  EXPECT_EQ(numeric_prefix("12,5"), "12");
  EXPECT_EQ(numeric_prefix("ms"), "");
}

TEST(TracertOutput, LastLineWithTimesDecides) {
  EXPECT_EQ(parse_tracert_ms(fixture_text("tracert_en.txt")), 26u);
  EXPECT_EQ(parse_tracert_ms(fixture_text("tracert_ptbr.txt")), 13u);
  // Hops without times are skipped, so the last hop that answered counts. Its times meet in the
  // middle: 12, 14 and 13 give 13, 4 and 6 give 5.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"  1    <1 ms    <1 ms    <1 ms  192.168.0.1", 1},
      {"  1    12 ms    14 ms    13 ms  x\n  2  *  *  *  Request timed out.", 13},
      {"ms 5 ms", 5},  // a leading "ms" token is not a time
      {"ms", 0},
      {"  1  0 ms  1000 ms  * x", 0},  // out of range values are ignored
      {"  1  +7 MS  -3 ms  + ms  9x ms", 7},
      {"  1  <<4 Ms  6 ms\r\n", 5},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_tracert_ms(text), expected) << text;
  }
}

TEST(RouteOutput, DefaultGatewayAndItsInterface) {
  EXPECT_EQ(parse_route_print_gateway(fixture_text("route_print_en.txt")), "192.168.0.1");
  EXPECT_EQ(parse_route_print_interface(fixture_text("route_print_en.txt")), asio::ip::make_address_v4("192.168.0.20"));
  // On-link ("No vínculo") gateway: the interface address of the line is what reads as an address.
  EXPECT_EQ(parse_route_print_gateway(fixture_text("route_print_ptbr.txt")), "10.8.0.2");
  EXPECT_EQ(parse_route_print_gateway(fixture_text("route_print_none.txt")), std::nullopt);
  EXPECT_EQ(parse_route_print_interface(fixture_text("route_print_none.txt")), std::nullopt);
  EXPECT_EQ(parse_route_print_gateway("0.0.0.0 0.0.0.0 127.0.0.1 255.255.255.255 010.1.1.1\n  x 0.0.0.0 10.0.0.1"),
            "10.0.0.1");
}

TEST(ProcNetRoute, DefaultRouteWithGateway) {
  EXPECT_EQ(parse_proc_net_route(fixture_text("proc_net_route.txt")), (ProcRoute{"192.168.0.1", "wlan0"}));
  EXPECT_EQ(parse_proc_net_route("Iface\tDestination\tGateway\nlo 00000000 00000000 0001 0 0 0 00000000"),
            std::nullopt);                                                                      // no gateway flag
  // The kernel prints addresses as hex in host byte order, so on a little-endian machine 0100007F
  // is 127.0.0.1. Flags 0003 include the gateway bit 2, which 0001 above lacks.
  EXPECT_EQ(parse_proc_net_route("eth0 00000000 0100007F 0003 0 0 0 00000000"), std::nullopt);  // loopback
  EXPECT_EQ(parse_proc_net_route("eth0 00000000 zz 0003 0 0 0 00000000"), std::nullopt);
}

}  // namespace
}  // namespace qv::desktop

#pragma once
// Pure readers of the outside programs the latency probes start (Windows' ping, tracert and route print,
// Linux's ping and /proc/net/route). Each takes the program's output decoded as UTF-8 and never fails:
// what cannot be read gives the value that means "nothing measured".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace qv::desktop {

// The longest leading run of ASCII digits and ".".
std::string_view numeric_prefix(std::string_view text);

// The round trip of a one-echo ping in ms; 0 when the output holds no usable figure (the caller then
// times a TCP connect). "time=" and "tempo=" in any letter case; "time<1ms"/"tempo<1ms" give 1. A figure
// that rounds to 0 gives 0, unless `sub_millisecond_figure_is_reply`: then it gives 1, for a ping that
// writes its faster replies so (iputils' "time=0.013 ms") instead of as "time<1ms".
std::uint32_t parse_ping_ms(std::string_view output, bool sub_millisecond_figure_is_reply = false);

// The mean of the hop times on the last tracert line that has any (1-999 ms each); 0 when none.
std::uint32_t parse_tracert_ms(std::string_view output);

// The default gateway in `route print 0.0.0.0` output: the first usable IPv4 token of a line whose first
// or second token is 0.0.0.0.
std::optional<std::string> parse_route_print_gateway(std::string_view output);

// The address of the interface the default route leaves by (the fourth column of that line).
std::optional<asio::ip::address_v4> parse_route_print_interface(std::string_view output);

struct ProcRoute {
  std::string gateway;    // dotted IPv4
  std::string interface;  // the device name
  bool operator==(const ProcRoute&) const = default;
};

// The default route of Linux's /proc/net/route (destination and mask 0, gateway flag set).
std::optional<ProcRoute> parse_proc_net_route(std::string_view text);

}  // namespace qv::desktop

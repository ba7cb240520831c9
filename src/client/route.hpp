/*
 * Identifies which of two relay paths a datagram takes, with helpers that name a route, give its
 * opposite and let fmt print it with the usual string format options, such as width or alignment.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qv::client {

// One of the two relay paths of the tunnel.
enum class Route : std::uint8_t { A = 0, B = 1 };

constexpr std::string_view route_name(Route route) { return route == Route::A ? "A" : "B"; }

constexpr Route other_route(Route route) { return route == Route::A ? Route::B : Route::A; }

}  // namespace qv::client

template <>
struct fmt::formatter<qv::client::Route> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(qv::client::Route route, Context& context) const {
    return fmt::formatter<std::string_view>::format(qv::client::route_name(route), context);
  }
};

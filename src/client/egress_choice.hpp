#pragma once

#include <chrono>
#include <optional>

#include "client/route.hpp"

namespace qv::client {

// The egress route from the two routes' median round trips; nothing when neither relay answered. The
// faster relay wins (A on a tie); on a re-check the current egress is kept unless the other relay is
// below 0.8 of its round trip and at least 2 ms faster.
std::optional<Route> choose_egress(std::optional<std::chrono::nanoseconds> median_a,
                                   std::optional<std::chrono::nanoseconds> median_b, Route current, bool recheck);

}  // namespace qv::client

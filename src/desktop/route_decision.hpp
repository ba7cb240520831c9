#pragma once
// Smart Routing: whether one game stays on the tunnel or goes straight to its server, with the reason
// shown to the player. Scores are round trip + 4 ms per loss percent; the route the game is on wins
// unless the other scores at least 3.0 better.

#include <cstdint>
#include <string>

namespace qv::desktop {

struct RouteDecision {
  std::string reason;
  std::uint32_t direct_ms = 0;
  std::uint32_t tunnel_ms = 0;
  float direct_loss_pct = 0;
  float tunnel_loss_pct = 0;
  std::uint32_t gain_percent = 0;
  bool use_tunnel = true;
};

// `direct_ms` 0: not measured yet (the tunnel is kept). Pure; callable from any thread.
RouteDecision decide_route(std::uint32_t direct_ms, float direct_loss_pct, std::uint32_t tunnel_ms,
                           float tunnel_loss_pct, bool on_tunnel);

}  // namespace qv::desktop

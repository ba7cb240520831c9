/*
 * Scores the direct route and the tunnel for one game, picks one and words the reason shown for
 * it. No state is kept between calls: the caller's `on_tunnel` decides which side gets the 3-point
 * advantage.
 */
#include "desktop/route_decision.hpp"

#include <fmt/format.h>

namespace qv::desktop {

RouteDecision decide_route(std::uint32_t direct_ms, float direct_loss_pct, std::uint32_t tunnel_ms,
                           float tunnel_loss_pct, bool on_tunnel) {
  // Starts as "stay on the tunnel, no gain", which the early return below hands back with just a
  // reason added.
  RouteDecision decision{std::string(), direct_ms, tunnel_ms, direct_loss_pct, tunnel_loss_pct, 0, true};
  if (direct_ms == 0) {
    decision.reason = "Roteamento inicial pelo túnel (medindo rota direta)";
    return decision;
  }
  // With no loss, 50 ms direct and 48 ms by tunnel change nothing: on the tunnel 53 > 48 keeps it,
  // and off it 50 > 51 is false.
  constexpr float kLossWeight = 4.0f;
  constexpr float kHysteresis = 3.0f;
  const float direct_score = static_cast<float>(direct_ms) + kLossWeight * direct_loss_pct;
  const float tunnel_score = static_cast<float>(tunnel_ms) + kLossWeight * tunnel_loss_pct;
  // Comparisons with NaN are false: an unreadable figure leaves the game where the rule then puts it.
  decision.use_tunnel =
      on_tunnel ? direct_score + kHysteresis > tunnel_score : direct_score > tunnel_score + kHysteresis;
  if (!decision.use_tunnel) {
    decision.reason =
        fmt::format("Bypass Direto Ativo: ISP ({}ms) é mais rápido que os relays ({}ms). Tráfego nativo preservado.",
                    direct_ms, tunnel_ms);
  } else if (direct_ms > tunnel_ms) {
    // 64 bits: a saturated ping times 100 does not fit 32.
    decision.gain_percent =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(direct_ms - tunnel_ms) * 100) / direct_ms);
    // 80 ms direct against 60 ms by tunnel gives 2000 / 80 = 25%.
    decision.reason = fmt::format("Túnel Multipath ativo: {}ms vs {}ms direto ({}% mais rápido)", tunnel_ms, direct_ms,
                                  decision.gain_percent);
  } else {
    // The tunnel was kept or chosen without a lower round trip, so the gain stays 0.
    decision.reason = fmt::format(
        "Túnel Multipath ativo para estabilidade contra perda de pacotes ({:.1f}% perda direta)", direct_loss_pct);
  }
  return decision;
}

}  // namespace qv::desktop

/*
 * Tables the choice between tunnel and direct route, together with the gain and the Portuguese
 * reason text shown for it. Each row feeds latencies, losses and the current route to decide_route
 * and compares the whole decision. The current route matters because switching takes a clearer
 * advantage than staying.
 */
#include "desktop/route_decision.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

// Against a 40 ms tunnel, a game already on it stays at 38 ms direct and leaves at 37, so 3 ms is
// enough to leave. A game off it stays direct at 42 and joins at 44; the rows with a 0 ms tunnel
// narrow this down, as 3 ms is too little and 4 enough.
TEST(DecideRoute, HysteresisAndReasons) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t direct;
    float direct_loss;
    std::uint32_t tunnel;
    float tunnel_loss;
    bool on_tunnel;
    bool use_tunnel;
    std::uint32_t gain;
    std::string_view reason;
  };
  // A direct latency of 0 means not measured and is handled first, so the 50% loss in the first
  // row plays no part. The gain is the saved share of the direct time, cut to a whole number: (44
  // - 40) / 44 gives 9. When the tunnel is not faster it is 0, and the reason speaks of stability.
  const Case cases[] = {
      {0, 50, 999, 0, false, true, 0, "Roteamento inicial pelo túnel (medindo rota direta)"},
      {50, 0, 40, 0, true, true, 20, "Túnel Multipath ativo: 40ms vs 50ms direto (20% mais rápido)"},
      {37, 0, 40, 0, true, false, 0,
       "Bypass Direto Ativo: ISP (37ms) é mais rápido que os relays (40ms). Tráfego nativo preservado."},
      {38, 0, 40, 0, true, true, 0,
       "Túnel Multipath ativo para estabilidade contra perda de pacotes (0.0% perda direta)"},
      {42, 0, 40, 0, false, false, 0,
       "Bypass Direto Ativo: ISP (42ms) é mais rápido que os relays (40ms). Tráfego nativo preservado."},
      {44, 0, 40, 0, false, true, 9, "Túnel Multipath ativo: 40ms vs 44ms direto (9% mais rápido)"},
      {40, 5, 50, 0, false, true, 0,
       "Túnel Multipath ativo para estabilidade contra perda de pacotes (5.0% perda direta)"},
      {30, 0, 0, 0, true, true, 100, "Túnel Multipath ativo: 0ms vs 30ms direto (100% mais rápido)"},
      {3, 0, 0, 0, false, false, 0,
       "Bypass Direto Ativo: ISP (3ms) é mais rápido que os relays (0ms). Tráfego nativo preservado."},
      {4, 0, 0, 0, false, true, 100, "Túnel Multipath ativo: 0ms vs 4ms direto (100% mais rápido)"},
      // A saturated ping: the gain is computed without wrapping.
      {4294967295u, 0, 1, 0, true, true, 99, "Túnel Multipath ativo: 1ms vs 4294967295ms direto (99% mais rápido)"},
      // Not a number compares false either way: the game bypasses the tunnel.
      {50, nan, 40, 0, true, false, 0,
       "Bypass Direto Ativo: ISP (50ms) é mais rápido que os relays (40ms). Tráfego nativo preservado."},
      {50, 0, 40, nan, false, false, 0,
       "Bypass Direto Ativo: ISP (50ms) é mais rápido que os relays (40ms). Tráfego nativo preservado."},
  };
  for (const auto& c : cases) {
    const auto decision = decide_route(c.direct, c.direct_loss, c.tunnel, c.tunnel_loss, c.on_tunnel);
    EXPECT_EQ(decision.use_tunnel, c.use_tunnel) << c.reason;
    EXPECT_EQ(decision.gain_percent, c.gain) << c.reason;
    EXPECT_EQ(decision.reason, c.reason);
    // Both latencies are handed back as given, even when one is 0 or saturated.
    EXPECT_EQ(decision.direct_ms, c.direct);
    EXPECT_EQ(decision.tunnel_ms, c.tunnel);
  }
}

}  // namespace
}  // namespace qv::desktop

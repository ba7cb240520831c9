#pragma once
// Decides from both routes' heartbeat statistics which route is primary, whether every packet goes on
// both routes, and whether XOR parity is added. A plain state machine that lives in the client's policy lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "client/route.hpp"
#include "client/route_stats.hpp"

namespace qv::client {

enum class RedundancyMode : std::uint8_t { Default, Adaptive, Always, Fec };

inline constexpr const char* kRedundancyVariable = "QUORVANTELIS_REDUNDANCY";

// Exact, case-sensitive match of the whole text; nothing (unset) or any other text gives Default.
RedundancyMode redundancy_mode_from_text(std::optional<std::string_view> text);
RedundancyMode redundancy_mode_from_env();

struct RedundancyDecision {
  Route primary = Route::A;
  bool duplicating = true;
  bool fec = false;
  bool operator==(const RedundancyDecision&) const = default;
};

struct RedundancyPolicy {
  explicit RedundancyPolicy(RedundancyMode mode_in) : mode(mode_in) {}

  RedundancyDecision decide(MonoTime now, const RouteSnapshot& a, const RouteSnapshot& b);
  // After a handshake has chosen the egress route: start afresh on that route.
  void reset_to_route(Route route);

  std::chrono::nanoseconds switch_sustain = std::chrono::seconds(3);
  std::chrono::nanoseconds switch_sustain_plain = std::chrono::seconds(2);
  std::chrono::nanoseconds switch_hold = std::chrono::seconds(3);
  std::chrono::nanoseconds degraded_hold = std::chrono::seconds(10);
  double loss_threshold_pct = 0.5;
  std::uint64_t jitter_threshold_us = 5000;
  double loss_weight = 50000.0;  // score microseconds per percent of loss
  double jitter_weight = 4.0;
  double better_ratio = 0.95;
  double better_margin_us = 4000.0;
  std::uint64_t min_replies = 5;
  RedundancyMode mode;
  std::optional<MonoTime> better_since;
  std::optional<MonoTime> switch_hold_until;
  std::optional<MonoTime> degraded_until;
  Route current_primary = Route::A;
  RedundancyDecision last_decision{};

 private:
  double score(const RouteSnapshot& route) const;
  std::chrono::nanoseconds sustain_time() const;
};

}  // namespace qv::client

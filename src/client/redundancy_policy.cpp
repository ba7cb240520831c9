#include "client/redundancy_policy.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace qv::client {
namespace {

// An unset deadline counts as past, and so does the deadline instant itself.
bool before(const std::optional<MonoTime>& until, MonoTime now) { return until.has_value() && now < *until; }

}  // namespace

RedundancyMode redundancy_mode_from_text(std::optional<std::string_view> text) {
  if (!text) {
    return RedundancyMode::Default;
  }
  if (*text == "adaptive" || *text == "ADAPTIVE") {
    return RedundancyMode::Adaptive;
  }
  if (*text == "always" || *text == "ALWAYS") {
    return RedundancyMode::Always;
  }
  if (*text == "fec" || *text == "FEC") {
    return RedundancyMode::Fec;
  }
  return RedundancyMode::Default;
}

RedundancyMode redundancy_mode_from_env() {
  const char* value = std::getenv(kRedundancyVariable);
  return redundancy_mode_from_text(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Lower is better, in microseconds. With the default weights, a round trip of 40000, a jitter of
// 2000 and a loss of 10 permille (1 %) give 40000 + 8000 + 50000 = 98000.
double RedundancyPolicy::score(const RouteSnapshot& route) const {
  return static_cast<double>(route.rtt_us) + jitter_weight * static_cast<double>(route.jitter_us) +
         loss_weight * (static_cast<double>(route.loss_permille) / 10.0);
}

std::chrono::nanoseconds RedundancyPolicy::sustain_time() const {
  return mode == RedundancyMode::Default ? switch_sustain_plain : switch_sustain;
}

RedundancyDecision RedundancyPolicy::decide(MonoTime now, const RouteSnapshot& a, const RouteSnapshot& b) {
  const auto snapshot_of = [&](Route route) -> const RouteSnapshot& { return route == Route::A ? a : b; };
  const Route alternate = other_route(current_primary);
  const RouteSnapshot& p = snapshot_of(current_primary);
  const RouteSnapshot& q = snapshot_of(alternate);

  bool alternate_usable = false;
  bool do_switch = false;
  if (p.down) {
    if (!q.down) {
      QV_INFO(kPolicyLogTarget, "Route {} is down: switching to route {}", current_primary, alternate);
      do_switch = true;
    }
  } else if (!q.down) {
    const double score_p = score(p);
    const double score_q = score(q);
    alternate_usable = true;
    if (!(better_ratio * score_p > score_q && score_p - score_q >= better_margin_us)) {
      better_since.reset();
    } else {
      if (!better_since) {
        better_since = now;
      }
      if (now - *better_since >= sustain_time()) {
        QV_INFO(kPolicyLogTarget, "Route {} has been clearly better for {}s (score {:.1f} ms vs {:.1f} ms): switching",
                alternate, std::chrono::duration_cast<std::chrono::seconds>(sustain_time()).count(), score_q / 1000.0,
                score_p / 1000.0);
        do_switch = true;
      }
    }
  }

  if (do_switch) {
    current_primary = alternate;
    better_since.reset();
    switch_hold_until = now + switch_hold;
    alternate_usable = !p.down;  // the old primary is the new alternate
  }

  const RouteSnapshot& primary = snapshot_of(current_primary);
  if (static_cast<double>(primary.loss_permille) / 10.0 > loss_threshold_pct ||
      primary.jitter_us > jitter_threshold_us) {
    degraded_until = now + degraded_hold;
  }

  const bool both_down = a.down && b.down;
  bool duplicating = both_down;
  switch (mode) {
    case RedundancyMode::Default:
    case RedundancyMode::Fec: break;
    case RedundancyMode::Always: duplicating = true; break;
    case RedundancyMode::Adaptive: {
      const bool wants_both =
          both_down || primary.replies < min_replies || before(switch_hold_until, now) || before(degraded_until, now);
      duplicating = wants_both && (alternate_usable || both_down);
      break;
    }
  }
  const bool fec = !duplicating && mode != RedundancyMode::Default;

  if (duplicating != last_decision.duplicating) {
    QV_INFO(kPolicyLogTarget, "Redundancy {} (primary route {}: rtt {:.1f} ms, jitter {:.1f} ms, loss {:.1f} %)",
            duplicating ? "on: sending on both routes" : "off: one route", current_primary,
            static_cast<double>(primary.rtt_us) / 1000.0, static_cast<double>(primary.jitter_us) / 1000.0,
            static_cast<double>(primary.loss_permille) / 10.0);
  }
  last_decision = RedundancyDecision{current_primary, duplicating, fec};
  return last_decision;
}

void RedundancyPolicy::reset_to_route(Route route) {
  current_primary = route;
  better_since.reset();
  switch_hold_until.reset();
  degraded_until.reset();
  // decide logs only a change of duplicating against this value, so what is stored here also
  // settles whether the next call logs.
  last_decision = RedundancyDecision{route, mode != RedundancyMode::Default, false};
}

}  // namespace qv::client

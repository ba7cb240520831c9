#pragma once
// The body of GET /api/status from the figures it is built of: the cells read before the daemon request,
// the daemon's reply (or its error), the cells read after it. Pure, so every rule is tested as a table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qv::desktop {

struct StatusFigures {
  // Read first.
  std::uint32_t optimized_ping = 0;
  std::uint32_t original_ping = 0;
  std::uint32_t jitter_ms = 0;
  std::uint32_t packet_loss_pct = 0;
  bool detection_enabled = false;
  std::uint32_t active_games = 0;  // of this request's scan; 0 without one
  std::vector<std::uint32_t> baseline_history;
  std::vector<std::uint32_t> optimized_history;
  // Read after the daemon's answer.
  std::uint32_t local_rtt_ms = 0;
  std::uint32_t provider_rtt_ms = 0;
  std::uint32_t ix_ptt_rtt_ms = 0;
  std::optional<std::string> local_gw_ip;
  std::optional<std::string> provider_ip;
};

// The tunnel round trip the daemon reports (the smaller of the two routes' when both are known), 0 when
// it reports none: what the status request smooths into optimized_ping.
double tunnel_round_trip(const Result<nlohmann::json, std::string>& daemon_reply);

// The status object (keys sorted) from the figures and the daemon's STATUS reply or its error.
nlohmann::json status_body(const StatusFigures& figures, const Result<nlohmann::json, std::string>& daemon_reply);

}  // namespace qv::desktop

/*
 * Decides whether a game counts as active and writes its status as a JSON object whose keys are
 * all present, with null where a value is missing.
 */
#include "desktop/game_status.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace qv::desktop {

// Being enabled is not enough: a game with pending_prompt set is left out until that flag clears.
bool is_active_game(const GameStatus& game) { return game.enabled && !game.pending_prompt; }

nlohmann::ordered_json game_status_json(const GameStatus& game) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output keys.
  nlohmann::ordered_json out;
  out["id"] = game.id;
  out["name"] = game.name;
  out["pid"] = game.pid;
  out["enabled"] = game.enabled;
  out["pending_prompt"] = game.pending_prompt;
  out["original_ping"] = game.original_ping;
  out["optimized_ping"] = game.optimized_ping;
  out["gain_percent"] = game.gain_percent;
  if (std::isfinite(game.packet_loss)) {
    // The JSON writer prints doubles; going through the float's own shortest text keeps 0.1f as 0.1
    // instead of 0.10000000149011612.
    out["packet_loss"] = std::stod(fmt::format("{}", game.packet_loss));
  } else {
    out["packet_loss"] = nullptr;
  }
  out["jitter_ms"] = game.jitter_ms;
  if (game.server_ip) {
    out["server_ip"] = *game.server_ip;
  } else {
    out["server_ip"] = nullptr;
  }
  out["bypass_direct"] = game.bypass_direct;
  out["route_reason"] = game.route_reason;
  return out;
}

}  // namespace qv::desktop

#pragma once
// One detected game as the registry reports it, and the route figures the game monitor keeps per game.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::desktop {

inline constexpr std::string_view kReasonTunnelActive = "Túnel Multipath ativo";
inline constexpr std::string_view kReasonDirectFaster = "Bypass inteligente: rota direta do provedor é mais rápida";

struct GameMetrics {
  std::string route_reason;
  std::uint32_t original_ping = 0;
  std::uint32_t optimized_ping = 0;
  std::uint32_t gain_percent = 0;
  bool bypass_direct = false;
  std::optional<std::string> server_ip;
  bool operator==(const GameMetrics&) const = default;
};

struct GameStatus {
  std::string id;
  std::string name;
  std::uint32_t pid = 0;
  bool enabled = true;
  bool pending_prompt = false;
  std::uint32_t original_ping = 0;
  std::uint32_t optimized_ping = 0;
  std::uint32_t gain_percent = 0;
  float packet_loss = 0;
  std::uint32_t jitter_ms = 0;
  std::optional<std::string> server_ip;
  bool bypass_direct = false;
  std::string route_reason;
};

bool is_active_game(const GameStatus& game);

// The fixed key order; "packet_loss" as the shortest text that reads back as the same 32-bit float,
// with a fractional part (5.0), or null when it is not finite.
nlohmann::ordered_json game_status_json(const GameStatus& game);

}  // namespace qv::desktop

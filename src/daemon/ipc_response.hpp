#pragma once
// The reply record on the daemon's pipe and the tunnel statistics of a STATUS reply, each written with its
// keys in their fixed order.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "client/multipath_snapshot.hpp"

namespace qv::daemon {

struct MultipathStats {
  std::string route_a;
  std::string route_b;
  double rtt_a_ms = 0;
  double rtt_b_ms = 0;
  std::uint64_t rx_count_a = 0;
  std::uint64_t rx_count_b = 0;
  double jitter_a_ms = 0;
  double jitter_b_ms = 0;
  double loss_a_pct = 0;
  double loss_b_pct = 0;
  bool down_a = false;
  bool down_b = false;
  std::string egress;                   // "A" or "B"
  std::optional<double> direct_rtt_ms;  // written as null while no direct round trip is known
  std::string primary;                  // "A" or "B"
  bool duplicating = false;
  bool fec = false;
  bool bypass = false;

  // Microseconds become milliseconds, per mille becomes percent; a direct round trip of 0 is none.
  static MultipathStats from(const client::MultipathSnapshot& snapshot, const asio::ip::udp::endpoint& route_a,
                             const asio::ip::udp::endpoint& route_b, std::uint64_t direct_rtt_us, bool bypass);
  nlohmann::ordered_json serialize() const;
  bool operator==(const MultipathStats&) const = default;
};

inline constexpr const char* kStatusOk = "ok";
inline constexpr const char* kStatusError = "error";

struct IpcResponse {
  std::string status;
  bool is_root = false;
  bool dns_active = false;
  bool optimization_active = false;
  std::optional<std::string> message;
  std::optional<MultipathStats> multipath_stats;

  // Compact JSON without the line feed; absent keys are left out, never written as null. Throws the JSON
  // writer's error for text that is not UTF-8.
  std::string serialize() const;
  // The same into `text`, replacing what it held (its capacity is kept).
  void serialize_into(std::string& text) const;
  bool operator==(const IpcResponse&) const = default;
};

}  // namespace qv::daemon

#pragma once

#include <cstdint>

namespace qv::client {

// Per-route figures and the routing flags of the tunnel client at one moment, for the daemon's STATUS reply.
struct MultipathSnapshot {
  std::uint64_t rtt_a_us = 0;
  std::uint64_t rtt_b_us = 0;
  std::uint64_t jitter_a_us = 0;
  std::uint64_t jitter_b_us = 0;
  std::uint64_t rx_count_a = 0;
  std::uint64_t rx_count_b = 0;
  std::uint32_t loss_a_permille = 0;
  std::uint32_t loss_b_permille = 0;
  bool down_a = false;
  bool down_b = false;
  bool egress_is_b = false;
  bool primary_is_b = false;
  bool duplicating = false;
  bool fec = false;
  bool operator==(const MultipathSnapshot&) const = default;
};

}  // namespace qv::client

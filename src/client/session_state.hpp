#pragma once
// The per-session records of the tunnel client: what dispatch keeps per destination and what the return
// path keeps per received session id. All of it is dropped when a new session key is installed.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/clock.hpp"
#include "proto/fec.hpp"
#include "proto/replay_window.hpp"
#include "proto/secret_key.hpp"

namespace qv::client {

using UdpEndpoint = asio::ip::udp::endpoint;

struct SecondarySession {
  proto::FecEncoder fec;
  std::uint32_t id = 0;
  proto::SecretKey key;
  std::uint8_t announcements_left = 3;
  MonoTime last_announce{};
};

// Dispatch state, one lock. `main_key` is the session key that every secondary key here was derived
// from; it is replaced in the same step that drops the secondaries, so a dispatch racing a re-key can never
// derive a secondary session from a key that is no longer installed.
struct EgressState {
  proto::SecretKey main_key;
  proto::FecEncoder default_fec;
  std::optional<UdpEndpoint> default_dest;  // the first destination ever dispatched
  std::map<UdpEndpoint, SecondarySession> secondaries;
};

struct RxSession {
  proto::ReplayWindow window;
  proto::FecDecoder fec;
};

// A reply rebuilt from parity, waiting to be injected after the packet that completed it.
struct RebuiltReply {
  std::vector<std::uint8_t> payload;
  std::optional<UdpEndpoint> source;
};

}  // namespace qv::client

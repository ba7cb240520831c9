#pragma once

#include <cstdint>

#include <asio/ip/udp.hpp>

namespace qv::client {

// The 31-bit id of the secondary session of one destination. Stable for the client's life, so re-keying
// after a handshake keeps the id and changes only its key. The relays learn it from the announcement.
std::uint32_t secondary_id(std::uint32_t session_id, const asio::ip::udp::endpoint& destination);

}  // namespace qv::client

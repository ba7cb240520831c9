#pragma once
// Conversions between the socket library's endpoints and the protocol's socket-free endpoint values.

#include <optional>

#include <asio/ip/udp.hpp>

#include "proto/endpoint.hpp"

namespace qv::client {

proto::Endpoint to_proto_endpoint(const std::optional<asio::ip::udp::endpoint>& endpoint);

// The game-server endpoint named by a packet's `addr`; none when the address is 0.0.0.0 or the port is 0.
std::optional<asio::ip::udp::endpoint> source_endpoint(const proto::Ipv4Endpoint& addr);

}  // namespace qv::client

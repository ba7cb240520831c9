/*
 * Copies address bytes and port between the two endpoint forms, with an absent endpoint becoming
 * std::monostate.
 */
#include "client/endpoint_conversion.hpp"

namespace qv::client {

proto::Endpoint to_proto_endpoint(const std::optional<asio::ip::udp::endpoint>& endpoint) {
  if (!endpoint) {
    return std::monostate{};
  }
  const asio::ip::address address = endpoint->address();
  if (address.is_v4()) {
    return proto::Ipv4Endpoint{address.to_v4().to_bytes(), endpoint->port()};
  }
  // An IPv4-mapped IPv6 address is not is_v4(), so it stays an IPv6 endpoint with all 16 bytes; a
  // scope id is not carried over.
  return proto::Ipv6Endpoint{address.to_v6().to_bytes(), endpoint->port()};
}

std::optional<asio::ip::udp::endpoint> source_endpoint(const proto::Ipv4Endpoint& addr) {
  const asio::ip::address_v4 address(addr.octets);
  if (address.is_unspecified() || addr.port == 0) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(address, addr.port);
}

}  // namespace qv::client

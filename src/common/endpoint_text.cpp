/*
 * Formats a UDP endpoint for display, bracketing IPv6 because its own colons would run into the
 * port separator.
 */
#include "common/endpoint_text.hpp"

#include <fmt/format.h>

namespace qv {

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6()) {
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace qv

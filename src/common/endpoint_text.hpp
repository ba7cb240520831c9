#pragma once

#include <string>

#include <asio/ip/udp.hpp>

namespace qv {

// Endpoints in log lines: address:port, with an IPv6 address in brackets.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace qv

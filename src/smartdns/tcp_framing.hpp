#pragma once
// DNS over TCP: every message travels with its length in two bytes in front of it.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

#include "common/result.hpp"
#include "smartdns/dns_proto.hpp"

namespace qv::smartdns {

// The next message on the connection; asio's eof when the peer closed it between messages.
asio::awaitable<Result<Bytes, std::error_code>> read_dns_frame(asio::ip::tcp::socket& socket);

// Writes one message with its length; a message over 65,535 bytes cannot be framed and is an error.
asio::awaitable<std::error_code> write_dns_frame(asio::ip::tcp::socket& socket, ByteView message);

}  // namespace qv::smartdns

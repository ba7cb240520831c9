#pragma once
// DNS over TCP on the server's address and port, for the clients that a truncated UDP answer sends here.
// Each connection carries any number of queries, answered in the order their answers are ready; it is
// closed after 10 s without a query, and when an answer cannot be written within 5 s (a client that
// does not read its answers). At most 64 connections are open at once; further ones wait in the listen
// queue until one closes.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "smartdns/query_handler.hpp"

namespace qv::smartdns {

inline constexpr std::size_t kMaxTcpConnections = 64;

struct TcpLimits {
  std::chrono::milliseconds idle = std::chrono::seconds(10);  // without a query
  std::chrono::milliseconds write = std::chrono::seconds(5);  // writing one answer
};
// Queries of one connection whose answers are not written yet; a client that sends without reading
// waits until it reads.
inline constexpr std::size_t kMaxTcpQueriesPending = 64;

// Accepts on `listener` until the task is aborted; every connection is a task that the abort ends too.
// A connection is closed when it passes one of `limits`. `keep_open` holds the listener's owner.
asio::awaitable<void> serve_tcp(QueryContext context, asio::ip::tcp::acceptor& listener, TcpLimits limits,
                                std::shared_ptr<const void> keep_open);

}  // namespace qv::smartdns

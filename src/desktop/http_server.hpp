#pragma once
// The local HTTP server of the interface: an accept loop and one task per connection that reads one
// request head, writes one answer and closes. Answers come from a handler (the route table), so the
// server knows nothing of the page or the API.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "desktop/http_answer.hpp"
#include "desktop/http_request.hpp"

namespace qv::desktop {

struct HttpServerLimits {
  std::size_t max_head = kMaxHeadBytes;
  // A head still open this long after the connection came is answered 408 (closed when nothing came).
  std::chrono::milliseconds head_timeout{5000};
  // After the answer the server stops sending and reads what is left for at most this long, so that
  // closing with unread input (a reset) cannot destroy the answer on its way.
  std::chrono::milliseconds linger{500};
  // A failed accept (a full descriptor table) is retried after this pause instead of at once.
  std::chrono::milliseconds accept_pause{100};
};

// Gets the request head as text (invalid UTF-8 replaced), already checked for size and origin.
using HttpHandler = std::function<asio::awaitable<HttpAnswer>(std::string request_text)>;

// The answer for a complete head that must not reach the handler: a body announced over the limit (413)
// or a request from another origin (403). `port` is the listener's.
std::optional<HttpAnswer> refuse_head(std::string_view head, std::uint16_t port);

// Takes connections until it finds `is_running` false; the flag is tested between accepts.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor listener, std::shared_ptr<const std::atomic<bool>> is_running,
                                 HttpHandler handler, HttpServerLimits limits = {});

// One connection: its head, the answer, then the linger. Runs on a serialized executor (serve_http gives
// each connection a task of its own), which its deadlines need.
asio::awaitable<void> handle_http_connection(asio::ip::tcp::socket stream, std::uint16_t port,
                                             std::shared_ptr<const HttpHandler> handler, HttpServerLimits limits);

}  // namespace qv::desktop

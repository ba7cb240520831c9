#pragma once
// The desktop's local server: the route table over the embedded assets and the JSON API.

#include <atomic>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "desktop/http_api.hpp"
#include "desktop/http_server.hpp"

namespace qv::desktop {

// The answer of one request text, by the route table.
asio::awaitable<HttpAnswer> answer_request(const ApiHandles& handles, std::string request_text);

// Serves the interface on `listener` until it finds `is_running` false.
asio::awaitable<void> run_http_server(asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<const std::atomic<bool>> is_running, ApiHandles handles,
                                      HttpServerLimits limits = {});

}  // namespace qv::desktop

/*
 * Spawns the server in its constructor and stops it in its destructor, so a test owns a running
 * server for as long as the object lives and can end it early by clearing is_running().
 */
#pragma once
// A local server on 127.0.0.1 port 0 running on the test runtime, with the handler under test.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "desktop/http_server.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/runtime.hpp"

namespace qv::test {

class HttpServerFixture {
 public:
  explicit HttpServerFixture(desktop::HttpHandler handler, desktop::HttpServerLimits limits = {}) {
    auto listener = platform::bind_tcp_listener(runtime_.executor(), {asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(listener.has_value());
    // Must be read before the listener is moved into the server.
    port_ = listener->local_endpoint().port();
    server_ = async::spawn(runtime_.executor(),
                           desktop::serve_http(std::move(*listener), is_running_, std::move(handler), limits));
  }
  ~HttpServerFixture() {
    server_.abort();
    // Waits for the server's end, since the runtime it runs on is destroyed next.
    runtime_.run(server_.join());
  }

  std::uint16_t port() const { return port_; }
  std::atomic<bool>& is_running() { return *is_running_; }
  const async::Task& server() const { return server_; }
  tools::Runtime& runtime() { return runtime_; }

 private:
  tools::Runtime runtime_{2};
  std::shared_ptr<std::atomic<bool>> is_running_ = std::make_shared<std::atomic<bool>>(true);
  std::uint16_t port_ = 0;
  async::Task server_;
};

}  // namespace qv::test

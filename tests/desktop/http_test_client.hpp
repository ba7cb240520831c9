#pragma once
// A plain blocking client for the local server's tests: sends bytes as given, then reads the whole
// answer until the server closes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace qv::test {

// The head lines with which every answer forbids other pages to frame it, before "Connection: close".
inline constexpr std::string_view kNoFraming =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// An answer without a body, as the not-found answer and the refusals are written.
inline std::string empty_answer_bytes(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\n" + std::string(kNoFraming) +
         "Connection: close\r\n\r\n";
}

class HttpTestClient {
 public:
  explicit HttpTestClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  void finish_sending() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

  // Everything the server writes until it closes its side.
  std::string read_all() {
    std::string answer;
    std::error_code error;
    asio::read(socket_, asio::dynamic_buffer(answer), error);
    return answer;
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// One request on a fresh connection, the sending side closed after it; the whole answer.
inline std::string http_exchange(std::uint16_t port, std::string_view request, bool close_sending = true) {
  HttpTestClient client(port);
  client.send(request);
  if (close_sending)
    client.finish_sending();
  return client.read_all();
}

}  // namespace qv::test

#pragma once
// A blocking client of the daemon's line protocol over a Unix-domain stream socket, with a receive time
// limit so that a missing reply fails the test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

namespace qv::daemon::test {

class LineClient {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // Connects to a socket path.
  explicit LineClient(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5))
      : socket_(context_) {
    socket_.connect(asio::local::stream_protocol::endpoint(path));
    set_limit(limit);
  }
  // Takes one end of a socket pair.
  explicit LineClient(Socket&& socket, std::chrono::milliseconds limit = std::chrono::seconds(5)) : socket_(context_) {
    socket_.assign(asio::local::stream_protocol(), socket.release());
    set_limit(limit);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // A send that may find the server gone: false then, instead of an exception.
  bool try_send(std::string_view bytes) {
    return ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void close_sending() { socket_.shutdown(Socket::shutdown_send); }
  void close() { socket_.close(); }

  // The next line without its line feed; nothing at the end of the stream or when the limit passed.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      // Straight recv: asio's blocking read would wait on past the receive time limit.
      const ssize_t size = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (size <= 0) {
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<std::size_t>(size));
    }
  }

  std::optional<std::string> request(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line();
  }

  // True when the server closed the connection (end of stream before the limit).
  bool closed_by_server() {
    char byte;
    return ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
  }

  void set_limit(std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }

 private:
  asio::io_context context_;
  Socket socket_;
  std::string pending_;
};

}  // namespace qv::daemon::test

#pragma once
// Clients of the DNS server for the tests, over real loopback sockets: a UDP client that sends datagrams
// and collects the answers that arrive in time, and a TCP client that speaks the two-byte framing.
// Both read non-blocking sockets until a deadline instead of cancelling a pending read, which wine does
// not always end.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "smartdns/dns_messages.hpp"

namespace qv::smartdns::testing {

using std::chrono::milliseconds;

// Calls `read` (which returns whether it made progress, and sets `error`) until `done` holds, an error
// other than would_block comes, or `limit` has passed.
template <class Read, class Done>
void read_until(milliseconds limit, Read read, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    asio::error_code error;
    if (read(error))
      continue;
    if (error && error != asio::error::would_block)
      return;
    if (std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

class UdpClient {
 public:
  explicit UdpClient(asio::ip::udp::endpoint server)
      : socket_(context_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)) {
    socket_.connect(server);
    socket_.non_blocking(true);
  }
  // The socket is non-blocking: a send that finds no room (which wine reports readily) is tried again for
  // a while, so that no query of a burst is lost before it leaves.
  void send(const Bytes& datagram) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(1000);
    asio::error_code error;
    do {
      socket_.send(asio::buffer(datagram), 0, error);
      if (error != asio::error::would_block)
        return;
      std::this_thread::sleep_for(milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
  }

  // Answers until `count` have arrived or `limit` has passed. `queries` go out as a window of at most
  // `window` unanswered ones, so a burst never overflows the sockets' receive buffers.
  std::vector<Bytes> receive(std::size_t count, milliseconds limit, const std::vector<Bytes>& queries = {},
                             std::size_t window = 100) {
    std::vector<Bytes> answers;
    std::size_t sent = 0;
    for (; sent < queries.size() && sent < window; ++sent)
      send(queries[sent]);
    Bytes buffer(65535);
    read_until(
        limit,
        [&](asio::error_code& error) {
          const std::size_t size = socket_.receive(asio::buffer(buffer), 0, error);
          if (error)
            return false;
          answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
          if (sent < queries.size())
            send(queries[sent++]);
          return true;
        },
        [&] { return answers.size() >= count; });
    return answers;
  }

  std::optional<Bytes> ask(const Bytes& query, milliseconds limit = milliseconds(3000)) {
    send(query);
    auto answers = receive(1, limit);
    if (answers.empty())
      return std::nullopt;
    return answers.front();
  }

 private:
  asio::io_context context_;
  asio::ip::udp::socket socket_;
};

class TcpClient {
 public:
  explicit TcpClient(asio::ip::udp::endpoint server) : socket_(context_) {
    socket_.connect(asio::ip::tcp::endpoint(server.address(), server.port()));
  }

  // Sends every query in one write, as a client that pipelines does.
  void send(const std::vector<Bytes>& queries) {
    Bytes frames;
    for (const auto& query : queries) {
      frames.push_back(static_cast<std::uint8_t>(query.size() >> 8));
      frames.push_back(static_cast<std::uint8_t>(query.size() & 0xFF));
      frames.insert(frames.end(), query.begin(), query.end());
    }
    socket_.non_blocking(false);
    asio::write(socket_, asio::buffer(frames));
  }

  // The next framed message, or nothing when the server closed the connection or `limit` passed.
  std::optional<Bytes> receive(milliseconds limit = milliseconds(3000)) {
    const auto complete = [this] { return pending_.size() >= 2 && pending_.size() >= 2 + frame_length(); };
    read_some_until(limit, complete);
    if (!complete())
      return std::nullopt;
    Bytes message(pending_.begin() + 2, pending_.begin() + 2 + static_cast<std::ptrdiff_t>(frame_length()));
    pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<std::ptrdiff_t>(frame_length()));
    return message;
  }

  std::optional<Bytes> ask(const Bytes& query, milliseconds limit = milliseconds(3000)) {
    send({query});
    return receive(limit);
  }

  // Whether the server closes the connection within `limit` (a read ends with end of file).
  bool closed_by_server(milliseconds limit) {
    read_some_until(limit, [] { return false; });
    return closed_;
  }

 private:
  std::size_t frame_length() const { return static_cast<std::size_t>(pending_[0] << 8 | pending_[1]); }

  template <class Done>
  void read_some_until(milliseconds limit, Done done) {
    socket_.non_blocking(true);
    std::vector<std::uint8_t> chunk(4096);
    read_until(
        limit,
        [&](asio::error_code& error) {
          const std::size_t size = socket_.read_some(asio::buffer(chunk), error);
          if (error == asio::error::eof || error == asio::error::connection_reset)
            closed_ = true;
          if (error)
            return false;
          pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size));
          return true;
        },
        done);
  }

  asio::io_context context_;
  asio::ip::tcp::socket socket_;
  Bytes pending_;  // read, not yet handed out
  bool closed_ = false;
};

}  // namespace qv::smartdns::testing

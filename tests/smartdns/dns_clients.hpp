#pragma once
// Clients of the DNS server for the tests, over real loopback sockets: a UDP client that sends datagrams
// and collects the answers that arrive in time, and a TCP client that speaks the two-byte framing.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "smartdns/dns_messages.hpp"

namespace qv::smartdns::testing {

using std::chrono::milliseconds;

class UdpClient {
 public:
  explicit UdpClient(asio::ip::udp::endpoint server)
      : socket_(context_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)) {
    socket_.connect(server);
  }
  void send(const Bytes& datagram) { socket_.send(asio::buffer(datagram)); }

  // Answers until `count` have arrived or `limit` has passed. `queries` go out as a window of at most
  // kWindow unanswered ones, so a burst never overflows the sockets' receive buffers.
  std::vector<Bytes> receive(std::size_t count, milliseconds limit, const std::vector<Bytes>& queries = {}) {
    constexpr std::size_t kWindow = 100;
    std::vector<Bytes> answers;
    std::size_t sent = 0;
    for (; sent < queries.size() && sent < kWindow; ++sent)
      send(queries[sent]);
    Bytes buffer(65535);
    asio::steady_timer deadline(context_, limit);
    deadline.async_wait([this](asio::error_code error) {
      if (!error)
        socket_.cancel();
    });
    std::function<void()> next = [&] {
      socket_.async_receive(asio::buffer(buffer), [&](asio::error_code error, std::size_t size) {
        if (error)
          return;
        answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        if (sent < queries.size())
          send(queries[sent++]);
        if (answers.size() < count) {
          next();
        } else {
          deadline.cancel();
        }
      });
    };
    next();
    context_.restart();
    context_.run();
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
    asio::write(socket_, asio::buffer(frames));
  }

  // The next framed message, or nothing when the server closed the connection or `limit` passed.
  std::optional<Bytes> receive(milliseconds limit = milliseconds(3000)) {
    std::array<std::uint8_t, 2> length{};
    Bytes message;
    bool complete = false;
    asio::steady_timer deadline(context_, limit);
    deadline.async_wait([this](asio::error_code error) {
      if (!error)
        socket_.cancel();
    });
    asio::async_read(socket_, asio::buffer(length), [&](asio::error_code error, std::size_t) {
      if (error)
        return;
      message.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
      asio::async_read(socket_, asio::buffer(message), [&](asio::error_code body_error, std::size_t) {
        complete = !body_error;
        deadline.cancel();
      });
    });
    context_.restart();
    context_.run();
    if (!complete)
      return std::nullopt;
    return message;
  }

  std::optional<Bytes> ask(const Bytes& query, milliseconds limit = milliseconds(3000)) {
    send({query});
    return receive(limit);
  }

  // Whether the server has closed the connection (a read ends at once with end of file).
  bool closed_by_server(milliseconds limit) {
    std::array<std::uint8_t, 1> byte{};
    bool eof = false;
    asio::steady_timer deadline(context_, limit);
    deadline.async_wait([this](asio::error_code error) {
      if (!error)
        socket_.cancel();
    });
    socket_.async_read_some(asio::buffer(byte), [&](asio::error_code error, std::size_t) {
      eof = error == asio::error::eof || error == asio::error::connection_reset;
      deadline.cancel();
    });
    context_.restart();
    context_.run();
    return eof;
  }

 private:
  asio::io_context context_;
  asio::ip::tcp::socket socket_;
};

}  // namespace qv::smartdns::testing

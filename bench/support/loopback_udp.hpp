#pragma once
// Plain UDP peers on 127.0.0.1 that the benchmarks measure the product against: a sink, an echo and a
// one-thread forwarder, each served by a thread of its own, and the payloads they carry.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace qv::bench {

inline std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return payload;
}

inline asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// A loopback UDP socket served by a thread of its own, which gets a poke datagram to stop.
class UdpThread {
 public:
  UdpThread() : socket_(io_, loopback(0)) {}
  virtual ~UdpThread() = default;
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 protected:
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  void stop() {
    stop_ = true;
    asio::ip::udp::socket poke(io_, loopback(0));
    poke.send_to(asio::buffer("x", 1), endpoint());
    thread_.join();
  }
  bool stopping() const { return stop_; }
  virtual void serve() = 0;

  asio::io_context io_;
  asio::ip::udp::socket socket_;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads and discards whatever arrives, so that sends to it never back up.
class UdpSink final : public UdpThread {
 public:
  UdpSink() { start(); }
  ~UdpSink() override { stop(); }

 private:
  void serve() override {
    std::vector<std::uint8_t> buffer(2048);
    while (!stopping()) {
      std::error_code ec;
      socket_.receive(asio::buffer(buffer), 0, ec);
    }
  }
};

// Sends every datagram back to where it came from.
class UdpEcho final : public UdpThread {
 public:
  UdpEcho() { start(); }
  ~UdpEcho() override { stop(); }

 private:
  void serve() override {
    std::vector<std::uint8_t> buffer(2048);
    asio::ip::udp::endpoint from;
    while (!stopping()) {
      std::error_code ec;
      const std::size_t length = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec && !stopping()) {
        socket_.send_to(asio::buffer(buffer.data(), length), from, 0, ec);
      }
    }
  }
};

// One hop in front of `target`, like a relay: what comes from the target goes back to the last other sender.
class UdpForwarder final : public UdpThread {
 public:
  explicit UdpForwarder(asio::ip::udp::endpoint target) : target_(std::move(target)) { start(); }
  ~UdpForwarder() override { stop(); }

 private:
  void serve() override {
    std::vector<std::uint8_t> buffer(2048);
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint peer;
    while (!stopping()) {
      std::error_code ec;
      const std::size_t length = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec || stopping()) {
        continue;
      }
      if (from == target_) {
        socket_.send_to(asio::buffer(buffer.data(), length), peer, 0, ec);
      } else {
        peer = from;
        socket_.send_to(asio::buffer(buffer.data(), length), target_, 0, ec);
      }
    }
  }

  const asio::ip::udp::endpoint target_;
};

}  // namespace qv::bench

#include "loss/numbered_flow.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "proto/byte_order.hpp"

namespace qv::bench::loss {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the game sends and what it must get back: the number, then a fixed pattern, so that an answer
// rebuilt from parity with a byte wrong is caught.
std::array<std::uint8_t, kDatagramSize> datagram_of(std::uint64_t number) {
  std::array<std::uint8_t, kDatagramSize> datagram{};
  for (std::size_t i = 8; i < datagram.size(); ++i) {
    datagram[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  proto::be::store<std::uint64_t>(datagram.data(), number);
  return datagram;
}

}  // namespace

NumberedFlow::NumberedFlow(asio::ip::udp::endpoint server, bool reversed, std::size_t numbers)
    : server_(std::move(server)),
      reversed_(reversed),
      socket_(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)),
      sent_at_(new std::atomic<std::int64_t>[numbers]),
      answered_at_(numbers, 0),
      numbers_(numbers) {
  for (std::size_t i = 0; i < numbers; ++i) {
    sent_at_[i].store(0, std::memory_order_relaxed);
  }
  // A bounded wait, so the receiving thread sees stop() without a datagram to wake it.
  const timeval limit{0, 100'000};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  receiver_ = std::thread([this] { receive_loop(); });
}

NumberedFlow::~NumberedFlow() { stop(); }

void NumberedFlow::send(std::uint64_t number) {
  auto datagram = datagram_of(number);
  if (reversed_) {
    std::reverse(datagram.begin(), datagram.end());  // so that the answer carries the number at its start
  }
  sent_at_[number].store(steady_ns(), std::memory_order_release);
  std::error_code ignored;  // a send that fails is a datagram lost on the way out
  socket_.send_to(asio::buffer(datagram), server_, 0, ignored);
}

void NumberedFlow::stop() {
  if (receiver_.joinable()) {
    stopping_ = true;
    receiver_.join();
  }
}

void NumberedFlow::receive_loop() {
  std::array<std::uint8_t, 2048> buffer{};
  while (!stopping_) {
    // Not asio's receive, which waits on for as long as it takes once the socket's time limit ran out.
    const ssize_t received = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      continue;  // the wait ran out, or an unreachable port was reported
    }
    const auto length = static_cast<std::size_t>(received);
    const std::int64_t now = steady_ns();
    const std::uint64_t number = length == kDatagramSize ? proto::be::load<std::uint64_t>(buffer.data()) : numbers_;
    if (number >= numbers_ || sent_at(number) == 0 ||
        !std::equal(buffer.begin(), buffer.begin() + kDatagramSize, datagram_of(number).begin())) {
      unreadable_.fetch_add(1);
      continue;
    }
    if (answered_at_[number] != 0) {
      repeated_.fetch_add(1);
      continue;
    }
    answered_at_[number] = now;
  }
}

}  // namespace qv::bench::loss

#pragma once
// One game path: a UDP socket that sends numbered datagrams to its server and takes back the answers on a
// thread of its own, recording for each number when it was sent and when its first answer came, and how
// many answers came for a number already answered (what the game would see twice) or were not what was
// sent (unreadable).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace qv::bench::loss {

inline constexpr std::size_t kDatagramSize = 100;

class NumberedFlow {
 public:
  // `reversed`: the server answers with the datagram's bytes in reverse order (the test relays do).
  NumberedFlow(asio::ip::udp::endpoint server, bool reversed, std::size_t numbers);
  ~NumberedFlow();
  NumberedFlow(const NumberedFlow&) = delete;
  NumberedFlow& operator=(const NumberedFlow&) = delete;

  // From one sending thread, numbers below the count given at construction.
  void send(std::uint64_t number);
  // Ends the receiving thread; the records are complete afterwards.
  void stop();

  // Nanoseconds of the steady clock; 0 when not sent or not answered.
  std::int64_t sent_at(std::uint64_t number) const { return sent_at_[number].load(std::memory_order_acquire); }
  std::int64_t answered_at(std::uint64_t number) const { return answered_at_[number]; }
  std::uint64_t repeated_answers() const { return repeated_.load(); }
  std::uint64_t unreadable_answers() const { return unreadable_.load(); }
  asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

 private:
  void receive_loop();

  const asio::ip::udp::endpoint server_;
  const bool reversed_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_at_;
  std::vector<std::int64_t> answered_at_;  // the receiving thread's until stop()
  const std::size_t numbers_;
  std::atomic<std::uint64_t> repeated_{0};
  std::atomic<std::uint64_t> unreadable_{0};
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

}  // namespace qv::bench::loss

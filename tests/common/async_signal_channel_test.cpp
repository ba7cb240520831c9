/*
 * Tests how stop signals and channels behave when an end is dropped, replaced or cancelled. A stop
 * receiver sees both a fired and a vanished sender as a stop, and a channel delivers what is
 * queued before it reports its end. Waits are cut short by deadlines or by an explicit
 * cancellation, after which the same receiver is used again to show that nothing was lost. Most
 * tests run on the fixture's threads; the last one steps its own io_context by hand.
 */
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "common/async/channel.hpp"
#include "common/async/select.hpp"
#include "common/async/stop_signal.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTest;

class StopSignalTest : public AsyncTest {};

TEST_F(StopSignalTest, FiringAndDroppingTheSenderBothStop) {
  for (const bool drop : {false, true}) {
    // Held in an optional so that reset() can destroy the sender; the receiver is copied out first
    // and survives it.
    auto signal = std::make_optional(make_stop_signal(executor()));
    StopReceiver receiver = signal->receiver;
    EXPECT_FALSE(receiver.stopped());
    EXPECT_FALSE(run(with_timeout(receiver.wait(), 20ms))) << "drop=" << drop;  // a cancelled wait

    std::thread stopper([&] {
      std::this_thread::sleep_for(10ms);
      if (drop) {
        signal.reset();
      } else {
        signal->sender.fire();
      }
    });
    // The long limit turns a missed stop into a failed expectation instead of a hang.
    EXPECT_TRUE(run(with_timeout(receiver.wait(), 10s))) << "drop=" << drop;
    stopper.join();
    EXPECT_TRUE(receiver.stopped());
    EXPECT_TRUE(run(with_timeout(receiver.wait(), 1ms)));  // later waits end at once
  }
}

TEST_F(StopSignalTest, ReplacingASenderFiresTheOldOne) {
  auto first = make_stop_signal(executor());
  auto second = make_stop_signal(executor());
  // The assignment gives up the first signal's sender, which stops that signal's receiver, and
  // takes over the second's. From here first.sender controls second.receiver.
  first.sender = std::move(second.sender);
  EXPECT_TRUE(first.receiver.stopped());
  EXPECT_FALSE(second.receiver.stopped());
  first.sender.fire();
  EXPECT_TRUE(second.receiver.stopped());
}

class ChannelTest : public AsyncTest {};

TEST_F(ChannelTest, ManyProducersOneConsumerLosesNothing) {
  auto [sender, receiver] = make_channel<int>(executor());
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, while the original stays in the test, so the channel
    // does not end when the producers finish.
    producers.emplace_back([s = sender, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Values are unique across threads: producer 2 sends 1000 to 1499. The set therefore
        // reaches 2000 entries only if every value arrived.
        ASSERT_TRUE(s.send(p * kPerProducer + i));
      }
    });
  }
  auto consume = [](Receiver<int>& rx) -> asio::awaitable<std::set<int>> {
    std::set<int> seen;
    while (seen.size() < 4 * kPerProducer) {
      auto value = co_await rx.recv();
      if (!value) {
        break;
      }
      seen.insert(*value);
    }
    co_return seen;
  };
  // Consumes while the producers are still sending; they are joined only afterwards.
  const auto seen = run(consume(receiver));
  for (auto& producer : producers) {
    producer.join();
  }
  EXPECT_EQ(seen.size(), 4u * kPerProducer);
}

TEST_F(ChannelTest, DrainDiscardsWithoutWaiting) {
  auto [sender, receiver] = make_channel<int>(executor());
  EXPECT_EQ(receiver.drain(), 0u);
  sender.send(1);
  sender.send(2);
  sender.send(3);
  EXPECT_EQ(receiver.try_recv(), 1);
  // The 1 was already taken by try_recv(), so only 2 and 3 are discarded and counted. The channel
  // stays open for the 4 sent later.
  EXPECT_EQ(receiver.drain(), 2u);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  sender.send(4);
  EXPECT_EQ(run(receiver.recv()), 4);
}

TEST_F(ChannelTest, EndsAreSeenFromBothSides) {
  auto channel = make_channel<int>(executor());
  auto receiver = std::move(channel.receiver);
  {
    // Moved into this scope so that the only sender dies at its end, with the 9 still queued.
    auto sender = std::move(channel.sender);
    sender.send(9);
  }
  EXPECT_EQ(run(receiver.recv()), 9);             // queued values outlive the senders
  EXPECT_EQ(run(receiver.recv()), std::nullopt);  // then the end

  auto other = make_channel<int>(executor());
  { auto gone = std::move(other.receiver); }
  EXPECT_TRUE(other.sender.is_closed());
  EXPECT_FALSE(other.sender.send(1));
}

TEST_F(ChannelTest, ReceiveCancelledByADeadlineLeavesTheChannelUsable) {
  auto [sender, receiver] = make_channel<int>(executor());
  EXPECT_EQ(run(with_timeout(receiver.recv(), 20ms)), std::nullopt);
  sender.send(5);
  // Two levels of optional: an empty outer one means the deadline won, an empty inner one that the
  // channel ended. Here both hold a value.
  EXPECT_EQ(run(with_timeout(receiver.recv(), 10s)), std::optional<std::optional<int>>(5));
}

// On an io_context that is not running, so the cancellation can come between the wake-up and the resumption.
TEST(ChannelCancellationTest, AReceiveCancelledAfterItsWakeUpLeavesTheValueQueued) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>(io.get_executor());
  asio::cancellation_signal cancel;
  // Stays empty until the completion handler runs, which tells a receive that never completed from
  // one that completed with a null exception.
  std::optional<std::exception_ptr> outcome;
  std::optional<int> delivered;
  asio::co_spawn(io, receiver.recv(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::optional<int> value) {
                   outcome = error;
                   delivered = value;
                 }));
  io.poll();  // the receive now waits
  // Only queues the wake-up, since nothing runs on this context until run() is called.
  ASSERT_TRUE(sender.send(7));
  cancel.emit(asio::cancellation_type::terminal);  // the wake-up is queued but has not run
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_NE(*outcome, nullptr);
  EXPECT_THROW(std::rethrow_exception(*outcome), std::system_error);
  EXPECT_EQ(delivered, std::nullopt);
  // The cancelled receive reported an error and no value, so the 7 must still be in the channel
  // for the next reader.
  EXPECT_EQ(receiver.try_recv(), 7);
}

}  // namespace
}  // namespace qv::async

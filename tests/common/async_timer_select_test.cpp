#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "common/async/async_mutex.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/channel.hpp"
#include "common/async/periodic_timer.hpp"
#include "common/async/select.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AsyncTest;
using testing::sleep_for;

class PeriodicTimerTest : public AsyncTest {
 protected:
  // How long each of `count` ticks took, after a first tick and a busy spell of `busy`.
  std::vector<Clock::duration> ticks_after_busy(MissedTicks missed, Clock::duration busy, int count) {
    auto body = [&]() -> asio::awaitable<std::vector<Clock::duration>> {
      PeriodicTimer timer(co_await asio::this_coro::executor, 100ms, missed);
      co_await timer.tick();
      co_await sleep_for(busy);
      std::vector<Clock::duration> took;
      for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        co_await timer.tick();
        took.push_back(Clock::now() - start);
      }
      co_return took;
    };
    return run(body());
  }
};

TEST_F(PeriodicTimerTest, FirstTickIsImmediate) {
  auto body = [&]() -> asio::awaitable<Clock::duration> {
    PeriodicTimer timer(co_await asio::this_coro::executor, 10s);
    const auto start = Clock::now();
    co_await timer.tick();
    co_return Clock::now() - start;
  };
  EXPECT_LT(run(body()), 1s);
}

TEST_F(PeriodicTimerTest, BurstCatchesUpWithTheSchedule) {
  // Busy from 0 to 350 ms: the ticks due at 100, 200 and 300 ms come at once, the one at 400 ms waits.
  const auto took = ticks_after_busy(MissedTicks::Burst, 350ms, 4);
  EXPECT_LT(took[0], 30ms);
  EXPECT_LT(took[1], 30ms);
  EXPECT_LT(took[2], 30ms);
  EXPECT_GT(took[3], 20ms);
}

TEST_F(PeriodicTimerTest, DelayRestartsTheScheduleAfterALateTick) {
  const auto took = ticks_after_busy(MissedTicks::Delay, 350ms, 2);
  EXPECT_LT(took[0], 30ms);
  EXPECT_GT(took[1], 80ms);
}

class SelectTest : public AsyncTest {};

TEST_F(SelectTest, UntilGivesTheResultOrNothing) {
  auto value_after = [](Clock::duration delay) -> asio::awaitable<int> {
    co_await sleep_for(delay);
    co_return 42;
  };
  EXPECT_EQ(run(with_timeout(value_after(1ms), 10s)), 42);
  EXPECT_EQ(run(with_timeout(value_after(10s), 20ms)), std::nullopt);
  EXPECT_TRUE(run(with_timeout(sleep_for(1ms), 10s)));
  EXPECT_FALSE(run(with_timeout(sleep_for(10s), 20ms)));
}

TEST_F(SelectTest, AnErrorBeforeTheDeadlineIsRethrown) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  };
  EXPECT_THROW(run(with_timeout(failing(), 10s)), std::runtime_error);
}

TEST_F(SelectTest, JoinRunsBothBranchesWhenOneFails) {
  std::atomic<bool> slow_branch_finished{false};
  auto send = [&](bool fail, Clock::duration delay) -> asio::awaitable<std::error_code> {
    co_await sleep_for(delay);
    if (fail) {
      co_return std::make_error_code(std::errc::network_unreachable);
    }
    slow_branch_finished = true;
    co_return std::error_code{};
  };
  auto both = [&]() -> asio::awaitable<std::tuple<std::error_code, std::error_code>> {
    co_return co_await (send(true, 1ms) && send(false, 30ms));
  };
  const auto [a, b] = run(both());
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(slow_branch_finished);
}

// run() bodies run on the bare io_context with four threads, not on a strand, so the deadline's timer and
// the receive may complete on two threads at once.
TEST_F(SelectTest, DeadlinesRacingDeliveriesOnAPlainMultiThreadedExecutor) {
  auto channel = make_channel<int>(executor());
  std::atomic<bool> producing{true};
  std::thread producer([&producing, sender = channel.sender] {
    for (int i = 0; producing; ++i) {
      sender.send(i);
      std::this_thread::sleep_for(20us);
    }
  });
  auto receive_many = [](Receiver<int>& receiver) -> asio::awaitable<int> {
    int received = 0;
    for (int i = 0; i < 3000; ++i) {
      if (co_await with_timeout(receiver.recv(), 30us)) {
        ++received;
      }
    }
    co_return received;
  };
  const int received = run(receive_many(channel.receiver));
  producing = false;
  producer.join();
  EXPECT_GT(received, 0);
}

class AsyncMutexTest : public AsyncTest {};

TEST_F(AsyncMutexTest, HoldersNeverOverlap) {
  AsyncMutex<int> mutex(executor(), 0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await mutex.lock();
      if (++inside > 1) {
        ++overlaps;
      }
      co_await sleep_for(50us);  // holding the lock across a suspension is what the async mutex is for
      *guard += 1;
      --inside;
    }
  };
  auto all = [&]() -> asio::awaitable<void> { co_await (worker() && worker() && worker() && worker()); };
  run(all());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(**mutex.try_lock(), 200);
}

TEST_F(AsyncMutexTest, ACancelledWaiterTakesNoLock) {
  AsyncMutex<int> mutex(executor(), 0);
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  auto wait_briefly = [&]() -> asio::awaitable<bool> {
    auto got = co_await with_timeout(mutex.lock(), 20ms);
    co_return got.has_value();
  };
  EXPECT_FALSE(run(wait_briefly()));
  holder.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(BlockingPoolTest, RunsJobsOffTheCallersThreadAndPassesResults) {
  asio::io_context io;
  BlockingPool pool(2);
  std::thread::id job_thread;
  std::optional<int> result;
  bool threw = false;
  auto body = [&]() -> asio::awaitable<void> {
    result = co_await pool.run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 6 * 7;
    });
    try {
      co_await pool.run_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error&) { threw = true; }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(threw);
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

class BlockingPoolCancellationTest : public AsyncTest {};

TEST_F(BlockingPoolCancellationTest, AJobRunsThoughItsAwaiterWasCancelledWhileItWaitedForAThread) {
  BlockingPool pool(1);
  std::atomic<bool> first_started{false};
  std::promise<void> release;
  auto released = release.get_future();
  auto occupy = [&]() -> asio::awaitable<void> {
    co_await pool.run_blocking([&] {
      first_started = true;
      released.wait();
    });
  };
  asio::co_spawn(io_, occupy(), asio::detached);
  ASSERT_TRUE(testing::wait_until([&] { return first_started.load(); }));

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);  // long after the deadline below has cancelled the waiting awaiter
    release.set_value();
  });
  std::atomic<bool> queued_job_ran{false};
  auto queued = [&]() -> asio::awaitable<bool> {
    co_return co_await with_timeout(pool.run_blocking([&] { queued_job_ran = true; }), 20ms);
  };
  EXPECT_FALSE(run(queued()));  // the deadline won, and until() waited for the job all the same
  releaser.join();
  EXPECT_TRUE(queued_job_ran);
}

}  // namespace
}  // namespace qv::async

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "common/async/async_mutex.hpp"
#include "common/async/at_deadline.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/channel.hpp"
#include "common/async/deadline_watch.hpp"
#include "common/async/periodic_timer.hpp"
#include "common/async/run_on.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AsyncTest;
using testing::sleep_for;

// The schedule is driven by hand-made instants, so these cases do not depend on how fast the machine is.
class TickScheduleTest : public ::testing::Test {
 protected:
  // How many ticks a caller asking at `now` gets at once, and how long it then waits for the next.
  static std::pair<int, Clock::duration> burst_at(TickSchedule& schedule, Clock::time_point now) {
    int immediate = 0;
    for (;;) {
      const auto wait = schedule.take(now);
      if (wait > Clock::duration::zero()) {
        return {immediate, wait};
      }
      ++immediate;
    }
  }
  const Clock::time_point start = Clock::time_point{} + 10h;
};

TEST_F(TickScheduleTest, BurstCatchesUpWithTheSchedule) {
  TickSchedule schedule(100ms, MissedTicks::Burst);
  EXPECT_EQ(schedule.take(start), Clock::duration::zero());
  // Busy until 350 ms: the ticks due at 100, 200 and 300 ms come at once, the one at 400 ms is waited for.
  EXPECT_EQ(burst_at(schedule, start + 350ms), std::make_pair(3, Clock::duration(50ms)));
}

TEST_F(TickScheduleTest, BurstCatchesUpAtMostThreeSecondsAndStaysOnTheSchedule) {
  TickSchedule schedule(200ms, MissedTicks::Burst);
  EXPECT_EQ(schedule.take(start), Clock::duration::zero());
  // An hour asleep: the ticks of the last three seconds and the one due now, then the schedule goes on.
  EXPECT_EQ(burst_at(schedule, start + 1h), std::make_pair(16, Clock::duration(200ms)));
  // Within the limit nothing is skipped.
  TickSchedule short_gap(200ms, MissedTicks::Burst);
  (void)short_gap.take(start);
  EXPECT_EQ(burst_at(short_gap, start + 2900ms), std::make_pair(14, Clock::duration(100ms)));
}

TEST_F(TickScheduleTest, DelayRestartsTheScheduleAfterALateTick) {
  TickSchedule schedule(100ms, MissedTicks::Delay);
  EXPECT_EQ(schedule.take(start), Clock::duration::zero());
  EXPECT_EQ(burst_at(schedule, start + 350ms), std::make_pair(1, Clock::duration(100ms)));
}

class PeriodicTimerTest : public AsyncTest {};

TEST_F(PeriodicTimerTest, FirstTickIsImmediateAndTheNextWaitsItsPeriod) {
  auto body = [&]() -> asio::awaitable<std::pair<Clock::duration, Clock::duration>> {
    PeriodicTimer timer(co_await asio::this_coro::executor, 50ms);
    const auto start = Clock::now();
    co_await timer.tick();
    const auto first = Clock::now() - start;
    co_await timer.tick();
    co_return std::make_pair(first, Clock::now() - start);
  };
  const auto [first, second] = run(body());
  EXPECT_LT(first, 40ms);
  EXPECT_GE(second, 50ms);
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

// In a task, as the local server and the IPC client use it: the action runs while the AtDeadline lives and
// never after, and passed() says whether it ran, also when the operation ends at the deadline's moment.
TEST_F(SelectTest, AtDeadlineActsOnlyWhileItLives) {
  auto body = []() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::pair<Clock::duration, bool> clear_cases[] = {{200ms, true}, {0ms, false}};
    for (const auto& [operation, passes] : clear_cases) {
      int acted = 0;
      AtDeadline deadline(executor, Clock::now() + (passes ? 1ms : 10s), [&acted] { ++acted; });
      co_await sleep_for(operation);
      EXPECT_EQ(deadline.passed(), passes);
      EXPECT_EQ(acted, passes ? 1 : 0);
    }
    // An action that ran once its AtDeadline is gone would write to freed memory.
    for (int i = 0; i < 300; ++i) {
      auto acted = std::make_unique<int>(0);
      {
        AtDeadline deadline(executor, Clock::now() + 1ms, [target = acted.get()] { ++*target; });
        co_await sleep_for(std::chrono::microseconds(i % 3 * 500));
        EXPECT_EQ(*acted, deadline.passed() ? 1 : 0);
      }
      acted.reset();
    }
  };
  EXPECT_EQ(run(spawn(executor(), body()).join()), TaskEnd::Completed);
}

// In a task, as the pipe sessions and DNS connections use it: the action runs once the deadline set last
// has passed, not for a deadline cleared in time, only once, and never once the watch is gone.
TEST_F(SelectTest, DeadlineWatchActsOnTheDeadlineSetLast) {
  auto body = []() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    int acted = 0;
    DeadlineWatch watch(executor, 5ms, [&acted] { ++acted; });
    watch.expire_after(20ms);
    watch.clear();
    co_await sleep_for(100ms);
    EXPECT_EQ(acted, 0);
    EXPECT_FALSE(watch.passed());
    watch.expire_after(10s);
    watch.expire_after(20ms);
    for (int i = 0; i < 1000 && acted == 0; ++i) {
      co_await sleep_for(10ms);
    }
    EXPECT_EQ(acted, 1);
    EXPECT_TRUE(watch.passed());
    co_await sleep_for(50ms);
    EXPECT_EQ(acted, 1);
    // An action that ran once its watch is gone would write to freed memory.
    for (int i = 0; i < 300; ++i) {
      auto gone = std::make_unique<int>(0);
      {
        DeadlineWatch short_lived(executor, 1ms, [target = gone.get()] { ++*target; });
        short_lived.expire_after(1ms);
        co_await sleep_for(std::chrono::microseconds(i % 3 * 1000));
        EXPECT_EQ(*gone, short_lived.passed() ? 1 : 0);
      }
      gone.reset();
    }
  };
  EXPECT_EQ(run(spawn(executor(), body()).join()), TaskEnd::Completed);
}

// run() bodies run on the bare io_context with four threads, not on a strand, so the deadline's timer and
// the receive may complete on two threads at once. A receive that loses to its deadline must leave its
// value queued: every value sent arrives, once, in order.
TEST_F(SelectTest, DeadlinesRacingDeliveriesLoseNoValue) {
  constexpr int kValues = 2000;
  auto channel = make_channel<int>(executor());
  std::thread producer([sender = channel.sender] {
    for (int i = 0; i < kValues; ++i) {
      sender.send(i);
      std::this_thread::sleep_for(20us);
    }
  });
  auto receive_all = [](Receiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
    std::vector<int> received;
    const auto give_up = Clock::now() + 20s;
    while (received.size() < kValues && Clock::now() < give_up) {
      if (auto value = co_await with_timeout(receiver.recv(), 30us)) {
        received.push_back(**value);
      }
    }
    co_return received;
  };
  const std::vector<int> received = run(receive_all(channel.receiver));
  producer.join();
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(received, expected);
}

class RunOnTest : public AsyncTest {};

// A loop on a strand of its own, which ends a while after it was told to stop.
struct StrandLoop {
  explicit StrandLoop(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}

  void stop() {
    stopping = true;
    timer.cancel();
  }

  asio::any_io_executor strand;
  asio::steady_timer timer;
  bool stopping = false;  // on the strand
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
};

asio::awaitable<void> strand_loop(std::shared_ptr<StrandLoop> loop) {
  loop->running = true;
  while (!loop->stopping) {
    loop->timer.expires_after(1h);
    (void)co_await loop->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_await sleep_for(50ms);  // still busy after the stop
  loop->ended = true;
}

asio::awaitable<void> await_strand_loop(std::shared_ptr<StrandLoop> loop) {
  auto stop = [loop] { loop->stop(); };
  co_await run_on(loop->strand, strand_loop(loop), stop);
}

TEST_F(RunOnTest, AnAbortStopsTheBodyOnItsStrandAndJoinWaitsUntilItEnded) {
  auto loop = std::make_shared<StrandLoop>(executor());
  Task task = spawn(executor(), await_strand_loop(loop));
  ASSERT_TRUE(testing::wait_until([&] { return loop->running.load(); }));
  task.abort();
  EXPECT_EQ(run(task.join()), TaskEnd::Aborted);
  EXPECT_TRUE(loop->ended);
  EXPECT_EQ(loop.use_count(), 1);  // neither the body nor the stop function holds it any more
}

TEST_F(RunOnTest, TheBodysEndAndItsFailureReachTheAwaiter) {
  auto loop = std::make_shared<StrandLoop>(executor());
  Task task = spawn(executor(), await_strand_loop(loop));
  ASSERT_TRUE(testing::wait_until([&] { return loop->running.load(); }));
  asio::post(loop->strand, [loop] { loop->stop(); });
  EXPECT_EQ(run(task.join()), TaskEnd::Completed);
  EXPECT_TRUE(loop->ended);

  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("loop failed");
    co_return;
  };
  auto nothing_to_stop = [] {};
  EXPECT_THROW(run(run_on(asio::make_strand(executor()), failing(), nothing_to_stop)), std::runtime_error);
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

class BlockingPoolTest : public AsyncTest {};

TEST_F(BlockingPoolTest, RunsJobsOffTheAwaitersThreadAndPassesResultsAndFailures) {
  BlockingPool pool(2);
  std::thread::id job_thread;
  std::thread::id awaiter_thread;
  auto body = [&]() -> asio::awaitable<std::optional<int>> {
    awaiter_thread = std::this_thread::get_id();
    auto answer = [&] {
      job_thread = std::this_thread::get_id();
      return 6 * 7;
    };
    const int result = co_await pool.run_blocking(answer);
    auto failing = []() -> int { throw std::runtime_error("job failed"); };
    try {
      co_await pool.run_blocking(failing);
    } catch (const std::runtime_error&) { co_return result; }
    co_return std::nullopt;
  };
  EXPECT_EQ(run(body()), 42);
  EXPECT_NE(job_thread, awaiter_thread);
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

// Counts the copies of a job's capture that are made and destroyed.
struct Tracked {
  Tracked(std::atomic<int>& made_in, std::atomic<int>& gone_in) : made(&made_in), gone(&gone_in) { ++*made; }
  Tracked(const Tracked& other) : made(other.made), gone(other.gone) { ++*made; }
  Tracked(Tracked&& other) noexcept : made(other.made), gone(other.gone) { ++*made; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++*gone; }
  std::atomic<int>* made;
  std::atomic<int>* gone;
};

template <class Job>
concept TakesATemporaryJob = requires(BlockingPool& pool, Job job) {
  pool.run_blocking(std::move(job));
};

TEST_F(BlockingPoolTest, AJobsByValueCapturesAreDestroyedOncePerCopy) {
  BlockingPool pool(1);
  std::atomic<int> made{0};
  std::atomic<int> gone{0};
  auto body = [&]() -> asio::awaitable<int> {
    auto job = [tracked = Tracked(made, gone)] { return *tracked.made > 0 ? 7 : 0; };
    // The temporary form, which g++ 12 destroys twice, does not compile.
    static_assert(!TakesATemporaryJob<decltype(job)>);
    co_return co_await pool.run_blocking(job);
  };
  EXPECT_EQ(run(body()), 7);
  // The pool thread may still be letting go of its copy as the awaiter resumes.
  pool.join();
  EXPECT_GT(made.load(), 0);
  EXPECT_EQ(gone.load(), made.load());
}

class BlockingPoolCancellationTest : public AsyncTest {};

TEST_F(BlockingPoolCancellationTest, AJobRunsThoughItsAwaiterWasCancelledWhileItWaitedForAThread) {
  BlockingPool pool(1);
  std::atomic<bool> first_started{false};
  std::promise<void> release;
  auto released = release.get_future();
  auto occupy = [&]() -> asio::awaitable<void> {
    auto wait_for_release = [&] {
      first_started = true;
      released.wait();
    };
    co_await pool.run_blocking(wait_for_release);
  };
  Task occupying = spawn(executor(), occupy());
  ASSERT_TRUE(testing::wait_until([&] { return first_started.load(); }));

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);  // long after the deadline below has cancelled the waiting awaiter
    release.set_value();
  });
  std::atomic<bool> queued_job_ran{false};
  auto queued = [&]() -> asio::awaitable<bool> {
    auto mark = [&] { queued_job_ran = true; };
    co_return co_await with_timeout(pool.run_blocking(mark), 20ms);
  };
  EXPECT_FALSE(run(queued()));  // the deadline won, and until() waited for the job all the same
  releaser.join();
  EXPECT_TRUE(queued_job_ran);
  EXPECT_EQ(run(occupying.join()), TaskEnd::Completed);
}

}  // namespace
}  // namespace qv::async

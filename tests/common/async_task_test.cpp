#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "common/async/async_mutex.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/channel.hpp"
#include "common/async/select.hpp"
#include "common/async/stop_signal.hpp"
#include "common/async/task.hpp"
#include "testing/log_capture.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTest;
using testing::sleep_for;

class TaskTest : public AsyncTest {};

TEST_F(TaskTest, AbortedLoopChangesNothingAfterJoin) {
  std::atomic<int> steps{0};
  auto body = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      co_await sleep_for(1ms);
    }
  };
  Task task = spawn(executor(), body());
  ASSERT_TRUE(testing::wait_until([&] { return steps.load() >= 5; }));
  task.abort();
  EXPECT_EQ(run(task.join()), TaskEnd::Aborted);
  EXPECT_TRUE(task.finished());
  const int at_join = steps.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(steps.load(), at_join);
}

TEST_F(TaskTest, EndsAreReportedAndAFailureIsLoggedOnce) {
  tools::LogCapture log;
  Task completed = spawn(executor(), []() -> asio::awaitable<void> { co_return; }());
  Task failed = spawn(executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  Task aborted = spawn(executor(), []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  aborted.abort();
  EXPECT_EQ(run(completed.join()), TaskEnd::Completed);
  EXPECT_EQ(run(failed.join()), TaskEnd::Failed);
  EXPECT_EQ(run(failed.join()), TaskEnd::Failed);
  EXPECT_EQ(run(aborted.join()), TaskEnd::Aborted);
  EXPECT_THROW(std::rethrow_exception(failed.failure()), std::runtime_error);
  EXPECT_EQ(completed.failure(), nullptr);
  EXPECT_EQ(run(Task().join()), TaskEnd::Completed);  // an empty handle counts as finished
  // Seen without anyone looking at failure(): one ERROR line for the failure, nothing for the others.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count_exact("quorvantelis_common::task", "Task failed: boom"), 1u);
  EXPECT_EQ(log.count(" ERROR "), 1u);
}

TEST_F(TaskTest, AbortEndsPendingWaitsPromptly) {
  auto [sender, receiver] = make_stop_signal(executor());
  auto channel = make_channel<int>(executor());
  Task waiting = spawn(executor(), [](StopReceiver stop) -> asio::awaitable<void> { co_await stop.wait(); }(receiver));
  Task selecting = spawn(executor(), [](Receiver<int> rx) -> asio::awaitable<void> {
    co_await with_timeout(rx.recv(), 1h);
  }(std::move(channel.receiver)));
  std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  waiting.abort();
  selecting.abort();
  EXPECT_EQ(run(waiting.join()), TaskEnd::Aborted);
  EXPECT_EQ(run(selecting.join()), TaskEnd::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(receiver.stopped());
}

TEST_F(TaskTest, ATaskSpawnedFromATaskOutlivesItsAbort) {
  std::atomic<int> child_steps{0};
  Task child;
  auto child_body = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++child_steps;
      co_await sleep_for(1ms);
    }
  };
  auto parent_body = [&]() -> asio::awaitable<void> {
    child = spawn(co_await asio::this_coro::executor, child_body());
    co_await sleep_for(1h);
  };
  Task parent = spawn(executor(), parent_body());
  ASSERT_TRUE(testing::wait_until([&] { return child_steps.load() > 0; }));
  parent.abort();
  EXPECT_EQ(run(parent.join()), TaskEnd::Aborted);
  const int at_abort = child_steps.load();
  EXPECT_TRUE(testing::wait_until([&] { return child_steps.load() > at_abort + 3; }));
  child.abort();
  EXPECT_EQ(run(child.join()), TaskEnd::Aborted);
}

TEST_F(TaskTest, JoinOfAnAbortedTaskWaitsForItsBlockingJob) {
  BlockingPool pool(1);
  std::atomic<bool> job_done{false};
  std::atomic<bool> after_job{false};
  auto body = [&]() -> asio::awaitable<void> {  // named: the coroutine reaches its captures through it
    auto job = [&] {
      std::this_thread::sleep_for(50ms);
      job_done = true;
    };
    co_await pool.run_blocking(job);
    after_job = true;
  };
  Task task = spawn(executor(), body());
  std::this_thread::sleep_for(10ms);
  task.abort();
  EXPECT_EQ(run(task.join()), TaskEnd::Aborted);
  EXPECT_TRUE(job_done);
  EXPECT_FALSE(after_job);
}

TEST_F(TaskTest, BaseExecutorUnwrapsOnlyATasksOwnExecutor) {
  const asio::any_io_executor strand = asio::make_strand(executor());  // held by the type-erased executor on the heap
  EXPECT_EQ(base_executor(strand), strand);
  EXPECT_EQ(base_executor(executor()), executor());
  std::optional<asio::any_io_executor> from_task;
  auto body = [&]() -> asio::awaitable<void> { from_task = base_executor(co_await asio::this_coro::executor); };
  Task task = spawn(strand, body());
  EXPECT_EQ(run(task.join()), TaskEnd::Completed);
  EXPECT_EQ(from_task, strand);
}

// A join that finds the task finished completes at once; the joiner may then drop the last handle, and
// with it the task's state, while the joining thread is still leaving the wait (a sanitizer build shows it).
TEST_F(TaskTest, DroppingAHandleRightAfterItsJoinIsSafe) {
  for (int i = 0; i < 300; ++i) {
    Task task = spawn(executor(), []() -> asio::awaitable<void> { co_return; }());
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
    EXPECT_EQ(run(task.join()), TaskEnd::Completed);
  }
}

// The cases below run on an io_context that is not running, so an operation can complete (its resumption
// queued) before the abort and the test sees what happens to that resumption when the context runs.
class TaskResumptionTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(TaskResumptionTest, CompletedReceiveIsNotActedOnAfterAbort) {
  auto channel = make_channel<int>(io_.get_executor());
  bool acted = false;
  auto body = [&](Receiver<int> receiver) -> asio::awaitable<void> {
    auto value = co_await receiver.recv();
    acted = value.has_value();
  };
  Task task = spawn(io_.get_executor(), body(std::move(channel.receiver)));
  io_.poll();  // the task now waits for a value
  ASSERT_TRUE(channel.sender.send(7));
  task.abort();  // the wake-up is queued but has not run
  io_.run();
  EXPECT_FALSE(acted);
  EXPECT_TRUE(task.finished());
}

TEST_F(TaskResumptionTest, AbortBeforeTheFirstStepRunsNothing) {
  bool ran = false;
  Task task = spawn(io_.get_executor(), [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  task.abort();
  io_.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(task.finished());
}

TEST_F(TaskResumptionTest, LockGrantedToAnAbortedWaiterIsNotLost) {
  AsyncMutex<int> mutex(io_.get_executor(), 0);
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  auto waiter = [](AsyncMutex<int>& m) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    *guard += 1;
  };
  Task task = spawn(io_.get_executor(), waiter(mutex));
  io_.poll();
  holder.reset();  // hands the lock to the waiting task
  task.abort();    // before the task could resume with it
  io_.run();
  EXPECT_TRUE(task.finished());
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 0);
}

}  // namespace
}  // namespace qv::async

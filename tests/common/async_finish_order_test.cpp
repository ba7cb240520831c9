/*
 * Checks who ends a coroutine's work when several run together. FinishOrder hands out results in
 * the order its tasks finish, while both it and TaskGroup must stop their remaining tasks when
 * they are destroyed. The tests count steps in atomics that outlive the tasks, then wait and check
 * that the counts no longer move.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "common/async/finish_order.hpp"
#include "common/async/task_group.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTest;
using testing::sleep_for;

class FinishOrderTest : public AsyncTest {};

// A negative value makes the task fail, but only after its delay, so a failure takes its place in
// the finishing order too.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  if (value < 0)
    throw std::runtime_error("failed");
  co_return value;
}

TEST_F(FinishOrderTest, ResultsComeInTheOrderTheTasksFinish) {
  auto body = [this]() -> asio::awaitable<std::vector<std::optional<int>>> {
    FinishOrder<int> order(executor());
    order.spawn(after(90ms, 3));
    order.spawn(after(10ms, 1));
    order.spawn(after(50ms, -1));  // throws: counted, without a result
    std::vector<std::optional<int>> results;
    // spawned() includes the task that throws, so next() is awaited three times; the failure at 50
    // ms yields nullopt between 1 and 3.
    for (std::size_t i = 0; i < order.spawned(); ++i)
      results.push_back(co_await order.next());
    co_return results;
  };
  EXPECT_EQ(run(body()), (std::vector<std::optional<int>>{1, std::nullopt, 3}));
}

TEST_F(FinishOrderTest, NoTaskOutlivesTheRaceItWasIn) {
  std::atomic<int> late{0};
  auto slow = [&]() -> asio::awaitable<int> {
    co_await sleep_for(60ms);
    ++late;
    co_return 0;
  };
  auto aborting = [&]() -> asio::awaitable<int> {
    FinishOrder<int> order(executor());
    order.spawn(after(1ms, 7));
    order.spawn(slow());
    const auto first = co_await order.next();
    order.abort_running();
    co_return first.value_or(-1);
  };
  auto dropping = [&]() -> asio::awaitable<void> {
    FinishOrder<int> order(executor());
    order.spawn(slow());
    co_return;  // the FinishOrder goes with the frame
  };
  EXPECT_EQ(run(aborting()), 7);
  run(dropping());
  // Longer than the 60 ms after which either slow task would have raised the counter.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(FinishOrderTest, ATaskGroupEndsItsTasksWhenItGoes) {
  std::atomic<int> steps{0};
  auto counting = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      co_await sleep_for(1ms);
    }
  };
  auto finishing = [&]() -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    ++steps;
  };
  {
    TaskGroup group;
    group.spawn(executor(), finishing());
    // Joining does not close the group: another task is spawned into it below.
    run(group.join_all());
    EXPECT_EQ(steps.load(), 1);
    group.spawn(executor(), counting());
    // finishing() left the count at 1, so passing 5 takes at least five steps of the endless task
    // and proves it was running before the group goes.
    ASSERT_TRUE(testing::wait_until([&] { return steps.load() > 5; }));
  }
  std::this_thread::sleep_for(20ms);  // the abort's last step may still be running
  const int after_drop = steps.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(steps.load(), after_drop);
}

}  // namespace
}  // namespace qv::async

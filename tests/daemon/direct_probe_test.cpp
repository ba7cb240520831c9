#include "daemon/direct_probe.hpp"

#include <gtest/gtest.h>

#include "client/client_test_support.hpp"
#include "daemon/interceptor_pump.hpp"
#include "support/fixture.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessRunner;

const platform::OutsideInterface kOutside{"eth0", asio::ip::make_address_v4("192.168.1.20")};

class DirectProbeTest : public ::testing::Test {
 protected:
  void start(std::optional<platform::OutsideInterface> outside = kOutside) {
    probe = async::spawn(
        runtime.executor(),
        direct_probe_loop(
            {last, &pool, processes, clock, {.period = 5ms, .fresh_for = 30s}, [outside] { return outside; }}));
  }
  void TearDown() override {
    probe.abort();
    runtime.run(probe.join());
    pool.join();  // its threads end before the runtime's, which they hand their results to
  }
  void seen_ago(std::chrono::seconds ago) {
    record_last_destination(*last, asio::ip::make_address_v4("203.0.113.9"), clock->steady_now() - ago);
  }
  // Waits for a few more probe rounds.
  void let_it_probe() {
    last->direct_rtt_us = 777;  // overwritten by the next round
    ASSERT_TRUE(tools::wait_until([&] { return last->direct_rtt_us.load() != 777; }));
  }

  async::BlockingPool pool{1};
  tools::Runtime runtime{1};
  std::shared_ptr<client::test::ManualClock> clock = std::make_shared<client::test::ManualClock>();
  std::shared_ptr<LastDestination> last = std::make_shared<LastDestination>();
  std::shared_ptr<FakeProcessRunner> processes =
      std::make_shared<FakeProcessRunner>([](const platform::ProcessRequest&) {
        return FakeProcessRunner::output(test::read_fixture("ping/windows_en.txt"));
      });
  async::Task probe;
};

TEST_F(DirectProbeTest, PingsAFreshDestinationThroughTheOutsideInterface) {
  // One second below fresh_for; since the clock does not move, the age stays 29 s however long the
  // test runs.
  seen_ago(29s);
  start();
  ASSERT_TRUE(tools::wait_until([&] { return last->direct_rtt_us.load() == 23'000; }));
  const auto request = processes->requests().front();
  EXPECT_EQ(request.program, "ping");
  EXPECT_EQ(request.args.back(), "203.0.113.9");
  EXPECT_EQ(request.args, platform::direct_ping_command(asio::ip::make_address_v4("203.0.113.9"), kOutside).args);
  EXPECT_FALSE(request.options.no_console_window);
}

TEST_F(DirectProbeTest, NothingToMeasureStoresZero) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> seen;
    std::optional<platform::OutsideInterface> outside;
    FakeProcessRunner::Result ping;
    bool pinged;
  };
  // The limit is exclusive: a destination exactly 30 s old already counts as stale, and no ping is
  // started for it.
  const Case cases[] = {
      {"no destination", std::nullopt, kOutside, FakeProcessRunner::output(""), false},
      {"seen 30 s ago", 30s, kOutside, FakeProcessRunner::output(""), false},
      {"no outside interface", 1s, std::nullopt, FakeProcessRunner::output(""), false},
      {"ping cannot start", 1s, kOutside, FakeProcessRunner::start_failure(), true},
      {"no time in the output", 1s, kOutside,
       FakeProcessRunner::output(test::read_fixture("ping/windows_timeout_pt.txt")), true},
  };
  for (const auto& c : cases) {
    clear_last_destination(*last);
    if (c.seen) {
      seen_ago(*c.seen);
    }
    processes->clear();
    processes->set_script([&](const platform::ProcessRequest&) { return c.ping; });
    start(c.outside);
    let_it_probe();
    EXPECT_EQ(last->direct_rtt_us.load(), 0u) << c.what;
    EXPECT_EQ(!processes->requests().empty(), c.pinged) << c.what;
    // The next case clears last and swaps the script; a loop still running would mix its results
    // into that case.
    probe.abort();
    runtime.run(probe.join());
  }
}

}  // namespace
}  // namespace qv::daemon

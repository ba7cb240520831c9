#include "platform/tray.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "testing/wait_until.hpp"

namespace qv::platform {
namespace {

// The tray thread takes SIGUSR1 as the open action and SIGTERM as "Sair", which ends the process with
// exit code 0. Signals to the process reach the tray's wait because every thread blocks them, as the
// desktop program arranges before it starts any thread; the test runs in a child of its own for that.
TEST(TrayPosix, SignalsOpenAndQuitWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        reserve_tray_signals();
        auto running = std::make_shared<std::atomic<bool>>(true);
        static std::atomic<int> opens{0};
        std::thread tray([running] {
          run_tray(
              running,
              {.open = [] { ++opens; }, .icon = {}, .end_process = [running] { std::_Exit(running->load() ? 3 : 0); }});
        });
        ::kill(::getpid(), SIGUSR1);
        if (!tools::wait_until([] { return opens == 1; }))
          std::_Exit(1);
        ::kill(::getpid(), SIGUSR1);
        if (!tools::wait_until([] { return opens == 2; }))
          std::_Exit(2);
        ::kill(::getpid(), SIGTERM);
        tray.join();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::platform

#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace qv::desktop {
namespace {

// "Sair" ends the process at once, without the exit's own wait for the log writer: the lines still
// queued then must be written first. A writer that takes its time (a slow console) shows it.
TEST(DesktopTrayDeathTest, SairWritesTheLinesLoggedBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::configure(log::Filter::defaults(), false);
        log::set_sink([](std::string_view line) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        });
        QV_INFO(kDesktopLogTarget, "the last line before Sair");
        end_desktop_process();
      },
      ::testing::ExitedWithCode(0), "INFO quorvantelis_desktop: the last line before Sair");
}

}  // namespace
}  // namespace qv::desktop

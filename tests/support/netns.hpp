#pragma once
// Root tests that change the network (a TUN adapter, host routes, real ping) run in a network namespace of
// their own with only `lo` up: the test re-runs itself, alone, under `unshare -n`, and the parent checks
// the child's outcome. Without root the test is skipped (CI runs as root, so it never skips there).
//
//   TEST(TunAdapter, ...) {
//     QV_RUN_IN_PRIVATE_NETNS();
//     ...  // runs only in the child, inside the namespace
//   }

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_launcher.hpp"

namespace qv::test {

inline constexpr const char* kInNetnsVariable = "QV_TEST_IN_PRIVATE_NETNS";

inline bool in_private_netns() { return std::getenv(kInNetnsVariable) != nullptr; }

// Brings `lo` up in the child's namespace; a failure fails the test.
inline void bring_loopback_up() {
  const std::vector<std::string> args{"link", "set", "lo", "up"};
  const auto done = platform::run_process("ip", args);
  ASSERT_TRUE(done.has_value() && done->exit_code == 0) << "ip link set lo up failed";
}

// Runs the current test alone in a new network namespace and checks that it passed.
inline void run_current_test_in_private_netns() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child is killed by `timeout` before this wait ends, so a child that hangs still shows what it
  // printed up to then.
  const std::vector<std::string> args{"-n",
                                      "--",
                                      "timeout",
                                      "--signal=KILL",
                                      "240",
                                      "env",
                                      std::string(kInNetnsVariable) + "=1",
                                      self,
                                      "--gtest_filter=" + filter,
                                      "--gtest_color=no"};
  const auto done = platform::run_process("unshare", args, {.timeout = std::chrono::milliseconds(300'000)});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->exit_code, 0) << done->stdout_bytes;
  EXPECT_NE(done->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << done->stdout_bytes;
}

}  // namespace qv::test

#define QV_RUN_IN_PRIVATE_NETNS()                                        \
  do {                                                                   \
    if (!::qv::test::in_private_netns()) {                               \
      if (::geteuid() != 0) {                                            \
        GTEST_SKIP() << "needs root for a network namespace of its own"; \
      }                                                                  \
      ::qv::test::run_current_test_in_private_netns();                   \
      return;                                                            \
    }                                                                    \
    ::qv::test::bring_loopback_up();                                     \
    if (::testing::Test::HasFatalFailure()) {                            \
      return;                                                            \
    }                                                                    \
  } while (false)

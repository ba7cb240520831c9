#pragma once
// Whole-program tests run inside a network namespace of their own with only `lo` up, so fixed ports such
// as 53, host routes and the tunnel adapter stay inside it and nothing can leave the machine. The test
// runs itself again under `unshare -n`; that needs root (CI runs as root, so these tests run there).
//
//   TEST(Suite, Name) {
//     QV_RUN_IN_PRIVATE_NETWORK();
//     ... runs inside the namespace ...
//   }

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "daemon/child_process.hpp"

namespace qv::daemon::testing {

inline constexpr const char* kInsideVariable = "QV_IN_PRIVATE_NETWORK";

// Outside: runs the current test inside a new namespace and reports its result; true when done.
// Inside: brings `lo` up; false, so the test body goes on.
inline bool rerun_in_private_network() {
  if (std::getenv(kInsideVariable) != nullptr) {
    ChildProcess lo_up({"/usr/sbin/ip", "link", "set", "lo", "up"}, std::filesystem::temp_directory_path() / "qv-lo");
    EXPECT_EQ(lo_up.wait(std::chrono::seconds(10)), 0);
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto output = std::filesystem::temp_directory_path() / ("qv-netns-" + std::to_string(::getpid()));
  ChildProcess inside({"/usr/bin/unshare", "-n", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
                       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                      output, {std::string(kInsideVariable) + "=1"});
  const auto code = inside.wait(std::chrono::minutes(3));
  EXPECT_EQ(code, 0) << inside.standard_output() << inside.standard_error();
  return true;
}

}  // namespace qv::daemon::testing

#define QV_RUN_IN_PRIVATE_NETWORK()                                                      \
  do {                                                                                   \
    if (::geteuid() != 0) {                                                              \
      GTEST_SKIP() << "needs root for a network namespace of its own (CI runs as root)"; \
    }                                                                                    \
    if (::qv::daemon::testing::rerun_in_private_network()) {                             \
      return;                                                                            \
    }                                                                                    \
  } while (false)

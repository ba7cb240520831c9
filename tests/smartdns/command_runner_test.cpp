/*
 * Checks that a command reaches the process runner with its arguments, time limit and options
 * intact, and that the outcome becomes either captured output or a failure text. A scripted fake
 * takes the place of real processes, so the same runner meets first a program that exits with 1
 * and then one that cannot start.
 */
#include "smartdns/command_runner.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "testing/fake_process_runner.hpp"

namespace qv::smartdns {
namespace {

using qv::testing::FakeProcessRunner;

TEST(SystemCommandRunner, RunsThroughTheProcessSeamWithItsTimeLimitAndNoCreationFlags) {
  auto processes = std::make_shared<FakeProcessRunner>(
      [](const platform::ProcessRequest&) { return FakeProcessRunner::output("a\xFF\n", 1); });
  const SystemCommandRunner runner(std::chrono::milliseconds(1234), processes);

  const auto ran = runner.run("powershell", {"-NoProfile", "-Command", "x"});
  ASSERT_TRUE(ran.has_value());
  // The byte 0xFF is never valid UTF-8, so it comes back as U+FFFD, encoded EF BF BD, while the
  // text around it stays.
  EXPECT_EQ(*ran, (CommandOutput{"a\xEF\xBF\xBD\n", 1}));
  EXPECT_EQ(command_failure(ran), "exit code: 1");

  const auto requests = processes->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(processes->command_lines()[0], (std::vector<std::string>{"powershell", "-NoProfile", "-Command", "x"}));
  EXPECT_FALSE(requests[0].options.no_console_window);
  EXPECT_TRUE(requests[0].options.capture_stdout);
  EXPECT_EQ(requests[0].options.timeout, std::chrono::milliseconds(1234));

  processes->set_script([](const platform::ProcessRequest&) { return FakeProcessRunner::start_failure(); });
  const auto missing = runner.run("powershell", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(command_failure(missing), "The system cannot find the file specified. (os error 2)");
}

TEST(CommandFailure, OnlyExitCodeZeroIsSuccess) {
  EXPECT_EQ(command_failure(CommandOutput{"done", 0}), std::nullopt);
  EXPECT_EQ(command_failure(CommandOutput{"", std::nullopt}), "terminated by a signal");
  // Read as an unsigned 32-bit number, -1073741510 is 0xC000013A; the small code 1 above stays
  // decimal.
  EXPECT_EQ(command_failure(CommandOutput{"", -1073741510}), "exit code: 0xc000013a");
}

}  // namespace
}  // namespace qv::smartdns

/*
 * Checks, with a fake process runner, which request the command runner builds and how it turns the
 * outcome into text or no value.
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
  // An unusual limit, so that finding it in the request shows it was passed on and is not some
  // default.
  const SystemCommandRunner runner(std::chrono::milliseconds(1234), processes);

  // The invalid byte 0xFF is replaced by U+FFFD here too.
  EXPECT_EQ(runner.run("powershell", {"-NoProfile", "-Command", "x"}), "a\xEF\xBF\xBD\n");

  const auto requests = processes->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(processes->command_lines()[0], (std::vector<std::string>{"powershell", "-NoProfile", "-Command", "x"}));
  EXPECT_FALSE(requests[0].options.no_console_window);
  EXPECT_TRUE(requests[0].options.capture_stdout);
  EXPECT_EQ(requests[0].options.timeout, std::chrono::milliseconds(1234));

  // The runner shares this fake, so the new script applies to its next call.
  processes->set_script([](const platform::ProcessRequest&) { return FakeProcessRunner::start_failure(); });
  EXPECT_EQ(runner.run("powershell", {}), std::nullopt);
}

}  // namespace
}  // namespace qv::smartdns

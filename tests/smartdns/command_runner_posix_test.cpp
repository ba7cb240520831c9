#include "smartdns/command_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "smartdns/dns_snapshot.hpp"

namespace qv::smartdns {
namespace {

TEST(SystemCommandRunner, ReturnsStandardOutputWithInvalidBytesReplacedAndTheExitCode) {
  const SystemCommandRunner runner;
  // Standard error is not part of the result.
  const auto output = runner.run("sh", {"-c", "printf 'Eth\\377ernet|2|8.8.8.8\\r\\n'; echo noise >&2; exit 7"});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text,
            "Eth\xEF\xBF\xBD"
            "ernet|2|8.8.8.8\r\n");
  EXPECT_EQ(output->exit_code, 7);
  EXPECT_EQ(parse_dns_snapshot(output->text), (std::vector<DnsSnapshotEntry>{{"Eth\xEF\xBF\xBD"
                                                                              "ernet",
                                                                              {"8.8.8.8"},
                                                                              true}}));
}

TEST(SystemCommandRunner, AMissingOrHungProgramIsALaunchError) {
  const auto missing = SystemCommandRunner().run("powershell", {"-NoProfile", "-Command", "Get-NetAdapter"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, platform::LaunchError::Kind::StartFailed);

  const auto start = std::chrono::steady_clock::now();
  const auto hung = SystemCommandRunner(std::chrono::milliseconds(200)).run("sleep", {"30"});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, platform::LaunchError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv::smartdns

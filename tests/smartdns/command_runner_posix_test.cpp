/*
 * Runs real programs through the system command runner on a POSIX machine, to check which output
 * comes back and when there is no result.
 */
#include "smartdns/command_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "smartdns/dns_snapshot.hpp"

namespace qv::smartdns {
namespace {

TEST(SystemCommandRunner, ReturnsStandardOutputWithInvalidBytesReplaced) {
  const SystemCommandRunner runner;
  // Standard error is not part of the result.
  const auto output = runner.run("sh", {"-c", "printf 'Eth\\377ernet|2|8.8.8.8\\r\\n'; echo noise >&2; exit 7"});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output,
            "Eth\xEF\xBF\xBD"
            "ernet|2|8.8.8.8\r\n");
  EXPECT_EQ(parse_dns_snapshot(*output), (std::vector<DnsSnapshotEntry>{{"Eth\xEF\xBF\xBD"
                                                                         "ernet",
                                                                         {"8.8.8.8"},
                                                                         true}}));
}

TEST(SystemCommandRunner, GivesNothingForAMissingOrHungProgram) {
  // Relies on a test machine without a program named powershell.
  EXPECT_EQ(SystemCommandRunner().run("powershell", {"-NoProfile", "-Command", "Get-NetAdapter"}), std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SystemCommandRunner(std::chrono::milliseconds(200)).run("sleep", {"30"}), std::nullopt);
  // The bound is generous for slow machines, yet far below the 30 seconds of a sleep that was not
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv::smartdns

/*
 * Checks the exact command lines that HostRoutes hands to a fake process runner, so no test
 * touches the machine's routing table. Adding a route first deletes the one for the same address,
 * then asks PowerShell for the adapter index if none is stored, then runs route add, with IF only
 * for a non-zero index. The expected lines are compared whole and in order, so an extra, missing
 * or reordered command fails.
 */
#include "client/host_routes.hpp"

#include <gtest/gtest.h>

#include "platform/program_time_limits.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::client {
namespace {

using testing::FakeProcessRunner;
using Lines = std::vector<std::vector<std::string>>;

const asio::ip::address_v4 kGame({203, 0, 113, 9});
const asio::ip::address_v4 kGateway({10, 8, 0, 2});
const std::vector<std::string> kDelete{"route", "delete", "203.0.113.9"};
const std::vector<std::string> kQuery{"powershell", "-NoProfile", "-Command",
                                      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
                                      "(Get-NetAdapter -Name 'Quorvantelis' -ErrorAction SilentlyContinue).ifIndex"};
const std::vector<std::string> kAdd{"route",           "add",      "203.0.113.9", "mask",
                                    "255.255.255.255", "10.8.0.2", "metric",      "1"};

// Works on a copy of kAdd, which stays the expected line for an add without an index.
std::vector<std::string> add_with_index(const std::string& index) {
  auto line = kAdd;
  line.push_back("IF");
  line.push_back(index);
  return line;
}

TEST(HostRoutesWin32, KnownIndexNeedsNoLookup) {
  auto processes = std::make_shared<FakeProcessRunner>();
  HostRoutes routes(processes);
  routes.set_adapter_if_index(7);
  EXPECT_TRUE(routes.add_host_route(kGame, kGateway, "Quorvantelis").has_value());
  EXPECT_EQ(processes->command_lines(), (Lines{kDelete, add_with_index("7")}));
  for (const auto& request : processes->requests()) {
    EXPECT_TRUE(request.options.no_console_window);
    EXPECT_FALSE(request.options.capture_stdout);  // route keeps the daemon's own streams
    EXPECT_EQ(request.options.timeout, platform::kRouteCommandLimit);
  }
}

TEST(HostRoutesWin32, IndexLookupOutputs) {
  struct Case {
    FakeProcessRunner::Result powershell;
    std::uint32_t stored;
  };
  // Blanks around the number and a leading plus are accepted. 0 means no usable index, so failed
  // lookups share it with the output 0; 4294967296 is one above the largest std::uint32_t.
  const Case cases[] = {
      {FakeProcessRunner::output("12\r\n"), 12},
      {FakeProcessRunner::output("  +9 \n"), 9},
      {FakeProcessRunner::output(""), 0},
      {FakeProcessRunner::output("0\r\n"), 0},
      {FakeProcessRunner::output("abc"), 0},
      {FakeProcessRunner::output("4294967296"), 0},
      {FakeProcessRunner::output("1\xFF"), 0},
      {FakeProcessRunner::start_failure(), 0},
      {qv::err(platform::LaunchError{platform::LaunchError::Kind::TimedOut, 0, {}, platform::kAdapterIndexQueryLimit}),
       0},
  };
  for (const auto& c : cases) {
    auto processes = std::make_shared<FakeProcessRunner>([&](const platform::ProcessRequest& request) {
      return request.program == "powershell" ? c.powershell : FakeProcessRunner::output("");
    });
    HostRoutes routes(processes);
    EXPECT_TRUE(routes.add_host_route(kGame, kGateway, "Quorvantelis").has_value());
    // A failed lookup must not fail the add: 12 gives a line ending in IF 12, while 0 falls back
    // to plain kAdd.
    const auto add = c.stored == 0 ? kAdd : add_with_index(std::to_string(c.stored));
    EXPECT_EQ(processes->command_lines(), (Lines{kDelete, kQuery, add}));
    EXPECT_EQ(routes.adapter_if_index(), c.stored);
    // Request 1 is the lookup, between delete and add. Its output has to be captured because the
    // index is read from it.
    EXPECT_TRUE(processes->requests()[1].options.capture_stdout);
    EXPECT_EQ(processes->requests()[1].options.timeout, platform::kAdapterIndexQueryLimit);
  }
}

// Inside a PowerShell single-quoted string a quote is written twice, so it's becomes 'it''s' and
// cannot end the string early.
TEST(HostRoutesWin32, AdapterNameIsQuotedForPowerShell) {
  auto processes = std::make_shared<FakeProcessRunner>();
  HostRoutes routes(processes);
  (void)routes.add_host_route(kGame, kGateway, "it's");
  EXPECT_EQ(processes->command_lines()[1].back(),
            "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
            "(Get-NetAdapter -Name 'it''s' -ErrorAction SilentlyContinue).ifIndex");
}

TEST(HostRoutesWin32, NegativeExitCodeIsHex) {
  auto processes = std::make_shared<FakeProcessRunner>([](const platform::ProcessRequest& request) {
    // args leaves out the program name, so only route add matches here; the delete and the lookup
    // get the output 3. The exit code -1 has all 32 bits set, hence 0xffffffff in the message.
    return request.args[0] == "add" ? FakeProcessRunner::output("", -1) : FakeProcessRunner::output("3");
  });
  HostRoutes routes(processes);
  const auto added = routes.add_host_route(kGame, kGateway, "Quorvantelis");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "route add exited with status: exit code: 0xffffffff");
}

// Even with exit code 1 from the runner, removal runs one delete and no index lookup.
TEST(HostRoutesWin32, RemoveDeletesTheRoute) {
  auto processes = std::make_shared<FakeProcessRunner>(
      [](const platform::ProcessRequest&) { return FakeProcessRunner::output("", 1); });
  HostRoutes(processes).remove_host_route(kGame, "Quorvantelis");
  EXPECT_EQ(processes->command_lines(), (Lines{kDelete}));
}

}  // namespace
}  // namespace qv::client

/*
 * Checks which ip commands HostRoutes issues to add and remove a host route, and what it reports
 * when one fails. The first three tests hand it a fake runner that records each command line and
 * returns a chosen result, so no route changes. The last one lets HostRoutes run the real ip
 * program on two tun devices and reads the routing table back after each step.
 */
#include "client/host_routes.hpp"

#include <gtest/gtest.h>

#include "platform/process_launcher.hpp"
#include "platform/program_time_limits.hpp"
#include "support/netns.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::client {
namespace {

using testing::FakeProcessRunner;
using Lines = std::vector<std::vector<std::string>>;

const asio::ip::address_v4 kGame({203, 0, 113, 9});
const asio::ip::address_v4 kGateway({10, 8, 0, 2});
// Expected both as the first step of an add and as the whole of a removal. Naming the device
// limits the deletion to that device's route.
const std::vector<std::string> kDelete{"ip", "route", "del", "203.0.113.9/32", "dev", "Quorvantelis"};

// The gateway is passed in, yet the expected route has no "via" part: on this platform the device
// alone directs the packets.
TEST(HostRoutesPosix, AddDeletesThenReplacesOnTheDevice) {
  auto processes = std::make_shared<FakeProcessRunner>();
  HostRoutes routes(processes);
  EXPECT_TRUE(routes.add_host_route(kGame, kGateway, "Quorvantelis").has_value());
  EXPECT_EQ(processes->command_lines(),
            (Lines{kDelete, {"ip", "route", "replace", "203.0.113.9/32", "dev", "Quorvantelis", "metric", "1"}}));
  EXPECT_EQ(routes.adapter_if_index(), 0u);  // the device is named, no index is looked up
  for (const auto& request : processes->requests()) {
    EXPECT_FALSE(request.options.capture_stdout);
    EXPECT_EQ(request.options.timeout, platform::kRouteCommandLimit);
  }
}

TEST(HostRoutesPosix, AddFailureTexts) {
  // `add` is the outcome given to the "replace" command, `text` the exact error the caller must
  // then get.
  struct Case {
    FakeProcessRunner::Result add;
    std::string text;
  };
  // An empty exit code stands for death by a signal. The "10s" in the last text matches
  // kRouteCommandLimit, so changing that limit means changing this row.
  const Case cases[] = {
      {FakeProcessRunner::output("", 1), "route add exited with status: exit code: 1"},
      {FakeProcessRunner::output("", 2), "route add exited with status: exit code: 2"},
      {platform::ProcessOutput{"", std::nullopt}, "route add exited with status: terminated by a signal"},
      {FakeProcessRunner::start_failure(2, "No such file or directory"), "No such file or directory (os error 2)"},
      {qv::err(platform::LaunchError{platform::LaunchError::Kind::TimedOut, 0, {}, platform::kRouteCommandLimit}),
       "program did not finish within 10s and was killed"},
  };
  for (const auto& c : cases) {
    auto processes = std::make_shared<FakeProcessRunner>([&](const platform::ProcessRequest& request) {
      // The program name is not part of `args`: args[0] is "route" and args[1] the verb. The
      // preceding "del" succeeds, so the error can only stem from the replace.
      return request.args[1] == "replace" ? c.add : FakeProcessRunner::output("");
    });
    const auto added = HostRoutes(processes).add_host_route(kGame, kGateway, "Quorvantelis");
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.text);
  }
}

TEST(HostRoutesPosix, RemoveIgnoresFailure) {
  auto processes = std::make_shared<FakeProcessRunner>(
      [](const platform::ProcessRequest&) { return FakeProcessRunner::start_failure(); });
  HostRoutes(processes).remove_host_route(kGame, "Quorvantelis");
  EXPECT_EQ(processes->command_lines(), (Lines{kDelete}));
}

// The fallback text names no device, so a failed ip run cannot pass for a route that is present.
std::string routes_to_game() {
  const auto shown = platform::run_process("ip", std::vector<std::string>{"route", "show", "203.0.113.9"});
  return shown ? shown->stdout_bytes : "(ip failed)";
}

// The link has to be up before the kernel accepts a route through it.
void make_device(const std::string& name) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tuntap", "add", "dev", name, "mode", "tun"}, {"link", "set", name, "up"}}) {
    const auto done = platform::run_process("ip", args);
    ASSERT_TRUE(done && done->exit_code == 0) << "ip " << args[0] << " for " << name;
  }
}

// Another program (a VPN client) routes the same server through its own device: ours come and go, its
// route stays.
TEST(HostRoutesPosix, OnlyTheAdaptersOwnRouteIsTouched) {
  QV_RUN_IN_PRIVATE_NETNS();
  make_device("Quorvantelis");
  make_device("othervpn");
  // Added without a metric, this route has metric 0 while ours has metric 1, so "replace" adds a
  // second entry instead of overwriting this one.
  ASSERT_TRUE(platform::run_process("ip", std::vector<std::string>{"route", "add", "203.0.113.9/32", "dev", "othervpn"})
                  ->exit_code == 0);
  HostRoutes routes;
  ASSERT_TRUE(routes.add_host_route(kGame, kGateway, "Quorvantelis").has_value());
  EXPECT_NE(routes_to_game().find("dev Quorvantelis"), std::string::npos) << routes_to_game();
  EXPECT_NE(routes_to_game().find("dev othervpn"), std::string::npos) << routes_to_game();
  routes.remove_host_route(kGame, "Quorvantelis");
  routes.remove_host_route(kGame, "Quorvantelis");  // nothing left of ours: the other route still stays
  EXPECT_EQ(routes_to_game().find("dev Quorvantelis"), std::string::npos) << routes_to_game();
  EXPECT_NE(routes_to_game().find("dev othervpn"), std::string::npos) << routes_to_game();
}

}  // namespace
}  // namespace qv::client

#include "platform/program_time_limits.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/host_route_commands.hpp"
#include "platform/netstat_table.hpp"
#include "platform/outside_interface.hpp"
#include "platform/probe_programs.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::platform {
namespace {

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// A hung program is killed at its limit only when its request carries one.
TEST(ProgramTimeLimits, EveryProbeAndRouteCommandCarriesItsLimit) {
  struct Case {
    const char* what;
    std::optional<ProcessRequest> request;  // none where the system has no such program
    std::chrono::milliseconds limit;
  };
  const ProbeSource source{"eth0", v4("192.0.2.1")};
  const Case cases[] = {
      {"ping", ping_request("203.0.113.9", std::nullopt), kPingLimit},
      {"ping from the physical interface", ping_request("203.0.113.9", source), kPingLimit},
      {"direct ping", direct_ping_command(v4("203.0.113.9"), {"eth0", v4("192.0.2.1")}), kPingLimit},
      {"tracert", tracert_request("203.0.113.9"), kTracertLimit},
      {"route print", route_print_request(), kRouteCommandLimit},
      {"route delete", delete_host_route_command(v4("203.0.113.9"), "Quorvantelis"), kRouteCommandLimit},
      {"route add", add_host_route_command(v4("203.0.113.9"), v4("10.8.0.2"), "Quorvantelis", 7), kRouteCommandLimit},
      {"adapter index", adapter_index_query_command("Quorvantelis"), kAdapterIndexQueryLimit},
  };
  for (const auto& c : cases) {
    if (c.request) {
      EXPECT_EQ(c.request->options.timeout, c.limit) << c.what;
    }
  }

  testing::FakeProcessRunner netstat;  // Linux writes the table from /proc and runs nothing
  (void)netstat_table(NetstatProtocol::Udp, netstat);
  for (const auto& request : netstat.requests()) {
    EXPECT_EQ(request.options.timeout, kNetstatLimit) << request.program;
  }
}

}  // namespace
}  // namespace qv::platform

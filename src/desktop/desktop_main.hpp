#pragma once
// The entry of quorvantelis_desktop: the runtime, logging, the daemon check, the port claim, the shared
// state, the long-running tasks, the tray thread, the interface window and the wait loop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/games_discovery.hpp"
#include "desktop/startup_switches.hpp"
#include "platform/local_pipe_name.hpp"

namespace qv::desktop {

inline constexpr std::uint16_t kInterfacePort = 4545;

// Everything start-up takes from outside the program. The product runs on the defaults; the test build
// of the program (tools/desktop_dev) puts every outside address on loopback.
struct DesktopConfig {
  std::uint16_t port = kInterfacePort;
  std::string pipe_name = std::string(platform::kDaemonPipeName);
  std::string reference_address = "200.160.6.199";
  std::string gateway_fallback = "192.168.1.1";
  // The routing table the gateway is read from, as /proc/net/route's text (the system's when none).
  std::optional<std::string> route_table;
  EnvironmentLookup environment;  // the process environment when empty
  bool start_daemon = true;       // the daemon check and its elevated start
  GamesDiscoverySettings discovery;  // the published game list, when QV_ENABLE_DNS_DISCOVERY is on
};

// Builds the runtime, runs start-up and the wait loop on it, and returns the process exit code: 0 when
// the loop ends or another instance holds the port, 1 after a start-up error, 101 without a runtime.
int desktop_main(const DesktopConfig& config = {});

}  // namespace qv::desktop

#pragma once
// Everything the tunnel task, the relay watchdog and the direct-route probe reach outside the daemon, with
// the product's values as defaults. Tests put loopback relays, a loopback resolver, an in-memory
// interceptor, a fake environment and clocks here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "client/builtin_relays.hpp"
#include "client/discovery.hpp"
#include "client/interceptor.hpp"
#include "common/clock.hpp"
#include "common/log_targets.hpp"
#include "common/result.hpp"

namespace qv::daemon {

// The relay record's DNS name; it also appears in the tunnel task's message about a missing key.
inline constexpr std::string_view kRelayDiscoveryName = "relays.quorvantelis.net";

// The tunnel adapter: its name and own address (the gateway of every host route through it).
inline constexpr std::string_view kAdapterName = "Quorvantelis";
inline asio::ip::address_v4 adapter_address() { return asio::ip::address_v4({10, 8, 0, 2}); }

using InterceptorFactory = std::function<Result<std::shared_ptr<client::Interceptor>, client::InterceptorError>(
    std::string_view adapter_name, const asio::ip::address_v4& address)>;

// The value of an environment variable when it is set and valid Unicode.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

struct WatchdogTiming {
  std::chrono::milliseconds tick{500};
  std::chrono::seconds bypass_after{3};   // of relay silence
  std::chrono::seconds restore_after{2};  // of fresh relay packets while bypassed
  // Called after each tick has been looked at; tests count ticks with it instead of guessing with sleeps.
  std::function<void()> after_tick;
};

struct DirectProbeTiming {
  std::chrono::milliseconds period{3000};
  std::chrono::seconds fresh_for{30};  // a destination seen longer ago is not probed
};

struct TunnelSettings {
  EnvironmentReader read_env;  // null: the process environment
  // Used when neither the environment nor the relay record names the relays.
  asio::ip::udp::endpoint builtin_route_a = client::kBuiltinRelayA.endpoint();
  asio::ip::udp::endpoint builtin_route_b = client::kBuiltinRelayB.endpoint();
  std::string discovery_name{kRelayDiscoveryName};
  client::TxtLookup discovery;
  InterceptorFactory make_interceptor;  // null: the system's tunnel adapter (Wintun, or TUN on Linux)
  std::shared_ptr<const Clock> clock;   // null: the system clock
  std::chrono::milliseconds heartbeat_interval{200};
  std::chrono::seconds silence_limit{5};
  // How long a new tunnel waits for the previous tunnel's interceptor to let go of the adapter.
  std::chrono::milliseconds adapter_release_wait{5000};
  WatchdogTiming watchdog;
  DirectProbeTiming direct_probe;
};

}  // namespace qv::daemon

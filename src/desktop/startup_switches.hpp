#pragma once
// The desktop program's environment switches, read once at start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/builtin_relays.hpp"

namespace qv::desktop {

struct StartupSwitches {
  bool probing = true;
  bool discovery = false;
  std::string probe_host;
};

// `variable` gives an environment variable's value, none when it is unset or not valid Unicode.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// QV_ENABLE_PROBING: on unless set to anything but "1" or "true" in any case. QV_ENABLE_DNS_DISCOVERY:
// off unless "1" or "true" in any case. Probe host: QV_PROBE_HOST, else RELAY_SERVER (an empty value
// counts), else `builtin_probe_host` (by default route A's built-in relay); cut at its first ':'.
StartupSwitches read_startup_switches(const EnvironmentLookup& variable,
                                      std::string_view builtin_probe_host = client::kBuiltinRelayA.host());

}  // namespace qv::desktop

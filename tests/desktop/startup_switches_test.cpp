#include "desktop/startup_switches.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/tunnel_settings.hpp"

namespace qv::desktop {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// The lookup returns nullopt for a missing name and an empty string for a variable set to nothing.
StartupSwitches read(const Environment& environment) {
  return read_startup_switches(
      [&](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end())
          return std::nullopt;
        return found->second;
      },
      "198.51.100.7");
}

using SwitchCases = std::vector<std::pair<std::optional<std::string>, bool>>;

// Each value of `variable` (none: unset) gives the switch `field` its expected state.
void expect_switch(const std::string& variable, bool StartupSwitches::*field, const SwitchCases& cases) {
  for (const auto& [value, on] : cases) {
    Environment environment;
    if (value)
      environment[variable] = *value;
    EXPECT_EQ(read(environment).*field, on) << variable << "=" << (value ? *value : "(unset)");
  }
}

// Only an unset variable gives the default. Once set, it must be 1 or true in any letter case,
// with no spaces trimmed, so even yes switches probing off.
TEST(StartupSwitches, ProbingIsOnUnlessSwitchedOff) {
  expect_switch("QV_ENABLE_PROBING", &StartupSwitches::probing,
                {{std::nullopt, true}, {"1", true}, {"true", true}, {"TrUe", true}, {"0", false}, {"false", false},
                 {"", false}, {" true", false}, {"true ", false}, {"yes", false}});
}

// The same words switch discovery on, but here unset means off.
TEST(StartupSwitches, DiscoveryIsOffUnlessSwitchedOn) {
  expect_switch("QV_ENABLE_DNS_DISCOVERY", &StartupSwitches::discovery,
                {{std::nullopt, false}, {"", false}, {"1", true}, {"TRUE", true}, {"tRuE", true}, {"0", false},
                 {"on", false}});
}

TEST(StartupSwitches, ProbeHostComesFromTheFirstSetVariableCutAtItsPort) {
  // QV_PROBE_HOST wins as soon as it is set, even when empty, so RELAY_SERVER is not consulted
  // then. The cut is at the first colon: a:b:c gives a.
  const std::pair<Environment, std::string> cases[] = {
      {{}, "198.51.100.7"},
      {{{"QV_PROBE_HOST", "relay.example:443"}}, "relay.example"},
      {{{"QV_PROBE_HOST", ""}, {"RELAY_SERVER", "192.0.2.1:443"}}, ""},
      {{{"RELAY_SERVER", "192.0.2.1:443"}}, "192.0.2.1"},
      {{{"RELAY_SERVER", "192.0.2.1"}}, "192.0.2.1"},
      {{{"QV_PROBE_HOST", "a:b:c"}}, "a"},
  };
  for (const auto& [environment, host] : cases)
    EXPECT_EQ(read(environment).probe_host, host);
}

// The relay measured by default is one the daemon's tunnel uses by default: its route A.
TEST(StartupSwitches, TheBuiltInProbeHostIsTheDaemonsBuiltInRouteARelay) {
  const auto nothing_set = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(read_startup_switches(nothing_set).probe_host,
            daemon::TunnelSettings{}.builtin_route_a.address().to_string());
}

}  // namespace
}  // namespace qv::desktop

/*
 * Works out the start-up switches through a lookup function passed in; a variable without a value
 * leaves the default of its field in place.
 */
#include "desktop/startup_switches.hpp"

#include "common/text.hpp"

namespace qv::desktop {
namespace {

bool means_on(const std::string& value) { return value == "1" || ascii_lower(value) == "true"; }

}  // namespace

StartupSwitches read_startup_switches(const EnvironmentLookup& variable, std::string_view builtin_probe_host) {
  StartupSwitches switches;
  if (const auto probing = variable("QV_ENABLE_PROBING"))
    switches.probing = means_on(*probing);
  if (const auto discovery = variable("QV_ENABLE_DNS_DISCOVERY"))
    switches.discovery = means_on(*discovery);
  std::string host;
  if (auto probe = variable("QV_PROBE_HOST"))
    host = std::move(*probe);
  else if (auto relay = variable("RELAY_SERVER"))
    host = std::move(*relay);
  else
    host = builtin_probe_host;
  // Without a ':' find gives npos and substr keeps the whole text; "relay:9000" becomes "relay".
  switches.probe_host = host.substr(0, host.find(':'));
  return switches;
}

}  // namespace qv::desktop

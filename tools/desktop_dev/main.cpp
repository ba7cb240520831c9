// The test build of quorvantelis_desktop: the same start-up, with every outside address given on the
// command line, so that the run command and the whole-program tests keep all traffic on loopback.
//   qv-desktop_dev [--port N] [--pipe PATH] [--reference ADDRESS] [--gateway ADDRESS] [--no-daemon-start]
// The probe host comes from QV_PROBE_HOST, as in the product.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ipv4_text.hpp"
#include "desktop/desktop_main.hpp"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr,
               "qv-desktop_dev: %s\nusage: qv-desktop_dev [--port N] [--pipe PATH] [--reference ADDRESS] "
               "[--gateway ADDRESS] [--no-daemon-start]\n",
               problem);
  return 2;
}

// A routing table without a default route: the system's own gateway is never asked for, so the gateway
// probe goes to the address given instead.
constexpr std::string_view kNoDefaultRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

}  // namespace

int main(int argc, char** argv) {
  qv::desktop::DesktopConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-daemon-start") {
      config.start_daemon = false;
      continue;
    }
    if (i + 1 >= argc)
      return usage("missing value");
    const std::string value = argv[++i];
    if (flag == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port <= 0 || port > 65535)
        return usage("bad port");
      config.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--pipe") {
      config.pipe_name = value;
    } else if (flag == "--reference") {
      config.reference_address = value;
    } else if (flag == "--gateway") {
      const auto gateway = qv::parse_ipv4_strict(value);
      if (!gateway)
        return usage("bad gateway address");
      config.route_table = std::string(kNoDefaultRoute);
      config.gateway_fallback = value;
    } else {
      return usage("unknown option");
    }
  }
  return qv::desktop::desktop_main(config);
}

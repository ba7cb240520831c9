// qv_test_daemon: quorvantelis-daemon's own start-up with every outside address a parameter, for the
// whole-program tests (which run it inside a network namespace of their own):
//   qv_test_daemon --pipe <path> [--dns-addr <ip:port>] [--upstream <ip:port>]... [--system-dns <ip:port>]...
//                  [--discovery-resolver <ip:port>]... [--builtin-relay-a <ip:port>] [--builtin-relay-b <ip:port>]
//                  [--elevated true|false] [--adapter-dns true|false] [--workers <n>]
// Nothing it is not given goes outside loopback: no SmartDNS upstream, no relay-record resolver and
// built-in relays on 127.0.0.1:9 unless named. The relays themselves come from RELAY_SERVER_A and
// RELAY_SERVER_B in the environment, as in the product. Without --system-dns the PC's servers are read
// with netsh through PATH, like the product. With --adapter-dns true, SET_DNS runs the PowerShell steps
// that point the adapters at the forwarder and put them back, through PATH as on Windows, so a stand-in
// powershell there can play them on Linux (whose product leaves the PC's DNS alone).

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipv4_text.hpp"
#include "daemon/daemon_main.hpp"

namespace {

std::optional<asio::ip::udp::endpoint> read_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = qv::parse_ipv4_strict(text.substr(0, colon));
  unsigned port = 0;
  const std::string_view digits = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (!address || error != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(*address, static_cast<std::uint16_t>(port));
}

void append(std::optional<qv::smartdns::Endpoints>& list, const asio::ip::udp::endpoint& endpoint) {
  if (!list) {
    list.emplace();
  }
  list->push_back(endpoint);
}

int usage() {
  std::fprintf(stderr,
               "usage: qv_test_daemon --pipe <path> [--dns-addr <ip:port>] [--upstream <ip:port>]... "
               "[--system-dns <ip:port>]... [--discovery-resolver <ip:port>]... [--builtin-relay-a <ip:port>] "
               "[--builtin-relay-b <ip:port>] [--elevated true|false] [--adapter-dns true|false] [--workers <n>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::daemon::DaemonConfig config;
  config.state.smartdns.upstreams = qv::smartdns::Endpoints{};
  config.state.tunnel.discovery.resolvers = {};
  const asio::ip::udp::endpoint discard(asio::ip::address_v4::loopback(), 9);
  config.state.tunnel.builtin_route_a = discard;
  config.state.tunnel.builtin_route_b = discard;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--pipe") {
      config.pipe_name = std::string(value);
    } else if (flag == "--elevated" && (value == "true" || value == "false")) {
      const bool elevated = value == "true";
      config.state.elevation_test = [elevated] { return elevated; };
    } else if (flag == "--adapter-dns" && (value == "true" || value == "false")) {
      config.state.smartdns.adapter_dns = value == "true";
    } else if (flag == "--workers") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), config.worker_threads);
      if (error != std::errc() || end != value.data() + value.size()) {
        return usage();
      }
    } else if (auto endpoint = read_endpoint(value); endpoint && flag == "--dns-addr") {
      config.state.smartdns_addr = *endpoint;
    } else if (endpoint && flag == "--upstream") {
      append(config.state.smartdns.upstreams, *endpoint);
    } else if (endpoint && flag == "--system-dns") {
      append(config.state.smartdns.system_servers, *endpoint);
    } else if (endpoint && flag == "--discovery-resolver") {
      config.state.tunnel.discovery.resolvers.push_back(*endpoint);
    } else if (endpoint && flag == "--builtin-relay-a") {
      config.state.tunnel.builtin_route_a = *endpoint;
    } else if (endpoint && flag == "--builtin-relay-b") {
      config.state.tunnel.builtin_route_b = *endpoint;
    } else {
      return usage();
    }
  }
  if ((argc - 1) % 2 != 0) {
    return usage();
  }
  return qv::daemon::daemon_main(std::move(config));
}

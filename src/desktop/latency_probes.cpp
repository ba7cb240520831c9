#include "desktop/latency_probes.hpp"

#include <fstream>
#include <sstream>

#include "common/utf8.hpp"
#include "desktop/probe_parsers.hpp"
#include "platform/tcp_probe.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 800ms;
constexpr auto kCacheFresh = 12s;

std::optional<std::string> read_proc_route_file() {
  std::ifstream file(platform::kProcNetRoute, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

LatencyProber::LatencyProber(ProbeSeams seams) : seams_(std::move(seams)) {
  if (!seams_.runner) {
    seams_.runner = platform::system_process_runner();
  }
  if (!seams_.connect) {
    seams_.connect = [](std::string_view target, const std::optional<platform::ProbeSource>& source) {
      return platform::time_tcp_connect(target, source, kConnectLimit);
    };
  }
  if (!seams_.read_route_table) {
    seams_.read_route_table = read_proc_route_file;
  }
  if (!seams_.clock) {
    seams_.clock = system_clock();
  }
}

std::optional<std::string> LatencyProber::run(const std::optional<platform::ProcessRequest>& request) const {
  if (!request) {
    return std::nullopt;
  }
  auto output = seams_.runner->run(*request);
  if (!output) {
    return std::nullopt;
  }
  // Lossy decoding lets output that is not valid UTF-8 still reach the parsers.
  return decode_utf8_lossy(output->stdout_bytes);
}

std::uint32_t LatencyProber::measure_ping(const std::string& host, std::uint16_t port,
                                          const std::optional<platform::ProbeSource>& source) const {
  const auto request = platform::ping_request(host, source);
  if (!request) {
    return 0;  // a probe that would not leave by `source` is not made at all
  }
  if (const auto output = run(request)) {
    if (const auto ms = parse_ping_ms(*output, platform::ping_writes_sub_millisecond_figures()); ms != 0) {
      return ms;
    }
  }
  const std::string target = host.find(':') != std::string::npos ? host : host + ":" + std::to_string(port);
  const auto took = seams_.connect(target, source);
  if (!took) {
    return 0;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(ms, 1));
}

std::uint32_t LatencyProber::tracert_ms(const std::string& address) const {
  const auto output = run(platform::tracert_request(address));
  return output ? parse_tracert_ms(*output) : 0;
}

std::uint32_t LatencyProber::measure_direct_ping(const std::string& address, std::uint16_t port, bool routed) {
  const MonoTime t0 = seams_.clock->steady_now();
  // An entry is fresh for under 12 whole seconds: at 11.9 s it is still used, at 12 s it is
  // measured anew. The lock ends with this lookup, so slow probes never hold up other callers.
  const auto cached = direct_ping_cache_.with([&](auto& cache) -> std::optional<std::uint32_t> {
    const auto found = cache.find(address);
    if (found == cache.end() || found->second.ms == 0 ||
        std::chrono::duration_cast<std::chrono::seconds>(t0 - found->second.measured_at) >= kCacheFresh) {
      return std::nullopt;
    }
    return found->second.ms;
  });
  if (cached) {
    return *cached;
  }
  std::optional<platform::ProbeSource> source;
  if (routed) {
    source = default_route().interface;
    if (!source) {
      return 0;  // without the physical interface every probe would enter the tunnel adapter
    }
  }
  std::uint32_t m = measure_ping(address, port, source);
  if (m == 0) {
    if (routed) {
      return 0;  // tracert cannot be bound to an interface
    }
    m = tracert_ms(address);
    if (m == 0) {
      return 0;
    }
  }
  // Failures have returned by now, so they are retried on the next call instead of being cached.
  // The age counts from t0, before the probe began.
  direct_ping_cache_.with([&](auto& cache) { cache.insert_or_assign(address, CacheEntry{m, t0}); });
  return m;
}

DefaultRoute LatencyProber::default_route() const {
  // A platform that offers a route-print request relies on it alone; if the program fails, the
  // route table is not tried.
  if (const auto request = platform::route_print_request()) {
    const auto output = run(request);
    if (!output) {
      return {};
    }
    DefaultRoute route{parse_route_print_gateway(*output), std::nullopt};
    if (const auto address = parse_route_print_interface(*output)) {
      // Here the interface is known by its address, in the route table branch below by its name;
      // ProbeSource carries either.
      route.interface = platform::ProbeSource{std::string(), *address};
    }
    return route;
  }
  const auto table = seams_.read_route_table();
  if (!table) {
    return {};
  }
  const auto parsed = parse_proc_net_route(decode_utf8_lossy(*table));
  if (!parsed) {
    return {};
  }
  return DefaultRoute{parsed->gateway, platform::ProbeSource{parsed->interface, std::nullopt}};
}

std::optional<std::string> LatencyProber::default_gateway() const { return default_route().gateway; }

}  // namespace qv::desktop

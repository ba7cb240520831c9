#pragma once
// The desktop's measuring primitives: a one-echo ping with a TCP-connect fallback, the direct-route probe
// of a game server (cached per address, with a tracert fallback), and the default gateway. Each blocks
// while its outside program runs, so callers on the runtime use the jobs of probe_jobs.hpp. A result of 0
// (or no address) means nothing was measured; nothing here logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "platform/probe_programs.hpp"
#include "platform/process_runner.hpp"

namespace qv::desktop {

struct ProbeSeams {
  std::shared_ptr<const platform::ProcessRunner> runner;
  // Times a TCP connect to "host:port" within 800 ms (platform::time_tcp_connect when empty).
  std::function<std::optional<std::chrono::steady_clock::duration>(std::string_view target,
                                                                   const std::optional<platform::ProbeSource>& source)>
      connect;
  // The contents of /proc/net/route, on the systems that have one (the file itself when empty).
  std::function<std::optional<std::string>()> read_route_table;
  std::shared_ptr<const Clock> clock;
};

// The default route: its gateway, and the interface it leaves by.
struct DefaultRoute {
  std::optional<std::string> gateway;
  std::optional<platform::ProbeSource> interface;
};

class LatencyProber {
 public:
  explicit LatencyProber(ProbeSeams seams = {});

  // From `source` when given; 0 when it cannot be bound there.
  std::uint32_t measure_ping(const std::string& host, std::uint16_t port,
                             const std::optional<platform::ProbeSource>& source = std::nullopt) const;

  // `routed`: the monitor has the address routed into the tunnel adapter, which drops ICMP and takes a
  // TCP segment as the sign to delete the game's route; such a server is probed from the physical
  // interface, and not at all by a probe that cannot be bound there (tracert).
  std::uint32_t measure_direct_ping(const std::string& address, std::uint16_t port, bool routed = false);

  std::optional<std::string> default_gateway() const;
  DefaultRoute default_route() const;

 private:
  struct CacheEntry {
    std::uint32_t ms;
    MonoTime measured_at;
  };

  std::optional<std::string> run(const std::optional<platform::ProcessRequest>& request) const;
  std::uint32_t tracert_ms(const std::string& address) const;

  ProbeSeams seams_;
  Guarded<std::unordered_map<std::string, CacheEntry>> direct_ping_cache_;
};

}  // namespace qv::desktop

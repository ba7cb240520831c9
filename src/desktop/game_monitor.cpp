/*
 * Drives the daemon from a single coroutine that alternates a detection cycle with a pause. A
 * cycle scans for games on the blocking pool, raises the tunnel if needed, lets each active game
 * add to common address, port and process lists, merges in remembered addresses, and sends the
 * result to the daemon. Every step is awaited before the next, so the monitor's own state needs no
 * lock, and the blocking jobs capture copies and shared pointers instead of the monitor itself.
 */
#include "desktop/game_monitor.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "client/tunnelable.hpp"
#include "common/ipv4_text.hpp"
#include "common/log.hpp"
#include "desktop/route_decision.hpp"
#include "desktop/sample_reply.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using nlohmann::json;

// Counted in cycles, not in time: with the 2 s pause, the fifteenth idle cycle comes at least 28 s
// after the first, so a quick restart of a game does not lower the tunnel.
constexpr std::uint32_t kIdleCyclesBeforeLowering = 15;
// With the 250 ms pause this bounds the wait after a raise to about 10 s plus the time the
// requests take.
constexpr int kStatusPolls = 40;
constexpr auto kStatusPollPause = 250ms;
constexpr auto kCyclePause = 2s;
constexpr auto kDetectionOffPause = 500ms;
constexpr auto kSampleEveryWithoutAddresses = 3s;
constexpr auto kSampleEvery = 90s;
constexpr auto kKnownAddressLife = 300s;
constexpr auto kCacheLife = 300s;  // an entry is used while its age in whole seconds is at most 299
constexpr std::uint32_t kFallbackPing = 45;
constexpr std::string_view kReasonForcedTunnel = "Túnel forçado (Bypass desativado nas configurações)";

// Keeps first-seen order, which matters to route_game: the first candidate becomes the server it
// probes.
template <class T>
void append_new(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(value);
  }
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

json ip_list(const std::vector<address_v4>& ips) {
  json list = json::array();
  for (const auto& ip : ips) {
    list.push_back(ip.to_string());
  }
  return list;
}

template <class T>
json number_list(const std::vector<T>& values) {
  json list = json::array();
  for (const auto value : values) {
    list.push_back(value);
  }
  return list;
}

json command(std::string_view cmd) { return json{{"cmd", cmd}}; }

template <class V>
json command(std::string_view cmd, std::string_view key, V&& value) {
  return json{{"cmd", cmd}, {key, std::forward<V>(value)}};
}

bool is_at_least(std::chrono::steady_clock::duration age, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(age) >= limit;
}

// The outcome of a lowering: whether its final request got a reply, and whether the daemon was told to
// drop its host routes (an empty SYNC_ROUTES or the switch-off got a reply).
struct Lowering {
  bool last_ok = false;
  bool routes_dropped = false;
};

// Each request goes out whether or not the one before it got a reply, so an unanswered SYNC_ROUTES
// does not prevent the switch-off. The pointer is taken by value so that the coroutine frame keeps
// the client alive across suspensions.
asio::awaitable<Lowering> lower(std::shared_ptr<const IpcClient> ipc) {
  const bool routes_ok =
      co_await ipc_request_with_timeout(ipc, command("SYNC_ROUTES", "ips", json::array())) ? true : false;
  (void)co_await ipc_request_with_timeout(ipc, command("SYNC_GAME_PORTS", "ports", json::array()));
  (void)co_await ipc_request_with_timeout(ipc, command("SYNC_GAME_PIDS", "pids", json::array()));
  const bool off_ok =
      co_await ipc_request_with_timeout(ipc, command("SET_OPTIMIZATION", "enabled", false)) ? true : false;
  co_return Lowering{off_ok, routes_ok || off_ok};
}

class GameMonitor {
 public:
  GameMonitor(std::shared_ptr<std::atomic<bool>> is_running, std::shared_ptr<std::atomic<bool>> detection_enabled,
              std::shared_ptr<const IpcClient> ipc, std::shared_ptr<LatencyMetrics> metrics,
              std::shared_ptr<GameScanner> scanner, MonitorEnvironment environment)
      : is_running_(std::move(is_running)),
        detection_enabled_(std::move(detection_enabled)),
        ipc_(std::move(ipc)),
        metrics_(std::move(metrics)),
        scanner_(std::move(scanner)),
        env_(std::move(environment)),
        last_sample_at_(env_.clock->steady_now() - kSampleEveryWithoutAddresses) {}

  // The stop flag is looked at once per turn, so a stop takes effect only after the running cycle
  // and its pause have ended.
  asio::awaitable<void> run() {
    for (;;) {
      if (!is_running_->load()) {
        if (tunnel_raised_) {
          (void)co_await lower(ipc_);
        }
        co_return;
      }
      if (!detection_enabled_->load()) {
        // last_lower_ok_ starts false and is cleared by a raise, so with detection off a lowering
        // is sent even if nothing was raised, and sent again each turn until the switch-off gets a
        // reply.
        if (tunnel_raised_ || !last_lower_ok_) {
          co_await lower_and_record();
        }
        // Unlike the idle lowering, this keeps destination_cache_ and known_local_ports_, so a
        // game still running when detection comes back can use cached addresses that are young
        // enough.
        known_ips_.clear();
        idle_cycles_ = 0;
        co_await env_.sleeper->sleep(kDetectionOffPause);
        continue;
      }
      co_await detection_cycle();
      co_await env_.sleeper->sleep(kCyclePause);
    }
  }

 private:
  using KnownIps = std::map<address_v4, MonoTime>;

  struct SyncLists {
    std::vector<address_v4> ips;
    std::vector<std::uint16_t> ports;
    std::vector<std::uint32_t> pids;
  };

  asio::awaitable<void> lower_and_record() {
    const auto lowering = co_await lower(ipc_);
    last_lower_ok_ = lowering.last_ok;
    // The tunnel counts as lowered whatever the replies were; last_lower_ok_ carries a failure on
    // to the detection-off branch, which tries again.
    tunnel_raised_ = false;
    // With no confirmation the daemon may still hold the routes, so the addresses stay in routed_
    // and direct probes go on treating them as routed.
    if (lowering.routes_dropped) {
      routed_.clear();
    }
  }

  // The process snapshot and netstat block while they run, so they go to the blocking pool like the probes.
  asio::awaitable<std::vector<address_v4>> tcp_peers() {
    auto job = [netstat = env_.netstat] { return tcp_public_peers(netstat); };
    co_return co_await env_.pool->run_blocking(job);
  }

  // Zero means no figure here: an original ping of 0 and a reference of 12 give 12, and two zeros
  // give 45.
  std::uint32_t scan_ping() const {
    if (const auto original = metrics_->original_ping()) {
      return original;
    }
    if (const auto reference = metrics_->ix_ptt_rtt_ms()) {
      return reference;
    }
    return kFallbackPing;
  }

  asio::awaitable<void> raise_tunnel() {
    QV_INFO(kDesktopLogTarget, "Game detected: raising the tunnel");
    const bool raised =
        co_await ipc_request_with_timeout(ipc_, command("SET_OPTIMIZATION", "enabled", true)) ? true : false;
    if (raised) {
      // The wait ends early once a STATUS reply carries multipath_stats. Running out of polls does
      // not undo the raise, as only the reply to SET_OPTIMIZATION decides tunnel_raised_.
      for (int poll = 0; poll < kStatusPolls; ++poll) {
        const auto status = co_await ipc_request_with_timeout(ipc_, command("STATUS"));
        if (status && status->is_object() && status->contains("multipath_stats")) {
          break;
        }
        co_await env_.sleeper->sleep(kStatusPollPause);
      }
    }
    tunnel_raised_ = raised;
    // Cleared even when the raise got no reply, since the daemon may have acted on it; turning
    // detection off then still sends a lowering.
    last_lower_ok_ = false;
  }

  // SAMPLE_PORTS for `ports`; the reply's addresses are added to `ips` unless they are TCP peers.
  asio::awaitable<void> sample(const std::vector<std::uint16_t>& ports, std::vector<address_v4>& ips) {
    // The time and the ports are recorded before the request, so a failed sample is not repeated
    // every cycle but waits for the interval or for a new port.
    last_sample_at_ = env_.clock->steady_now();
    known_local_ports_.insert(ports.begin(), ports.end());
    if (ports.empty()) {
      co_return;
    }
    const auto reply = co_await ipc_request_with_timeout(ipc_, command("SAMPLE_PORTS", "ports", number_list(ports)));
    if (!reply) {
      QV_WARN(kDesktopLogTarget, "Could not sample the game's destinations: {}", reply.error());
      co_return;
    }
    const auto peers = co_await tcp_peers();
    for (const auto& address : sampled_addresses(*reply)) {
      if (!contains(peers, address)) {
        append_new(ips, address);
      }
    }
  }

  // A local port not sampled before makes a sample due at once. Otherwise the wait is 3 s while no
  // address is remembered and 90 s once one is: a sample taken 10 s ago is repeated in the first
  // case only.
  bool sampling_due(const std::vector<std::uint16_t>& ports) const {
    if (std::any_of(ports.begin(), ports.end(), [&](auto port) { return !known_local_ports_.contains(port); })) {
      return true;
    }
    const auto interval = known_ips_.empty() ? kSampleEveryWithoutAddresses : kSampleEvery;
    return env_.clock->steady_now() - last_sample_at_ >= interval;
  }

  // Collects the game's addresses, measures the direct route to the first one, stores the decision
  // in the registry, and adds to `sync` only if the game is to use the tunnel.
  asio::awaitable<void> route_game(const GameStatus& game, std::uint32_t scan_ping, SyncLists& sync) {
    auto sample_job = [netstat = env_.netstat, pid = game.pid] { return sample_game_destinations(netstat, pid); };
    auto [ips, ports] = co_await env_.pool->run_blocking(sample_job);
    if (sampling_due(ports)) {
      co_await sample(ports, ips);
    }

    const MonoTime now = env_.clock->steady_now();
    bool from_cache = false;
    // When netstat and the capture gave nothing, remembered addresses come first and this game's
    // cached list second. known_ips_ is shared by all games and sorted, so its lowest address
    // becomes the server.
    if (ips.empty()) {
      if (!known_ips_.empty()) {
        for (const auto& [ip, seen] : known_ips_) {
          ips.push_back(ip);
        }
      } else if (const auto cached = destination_cache_.find(game.id);
                 cached != destination_cache_.end() && !is_at_least(now - cached->second.second, kCacheLife)) {
        ips = cached->second.first;
        from_cache = true;
      }
    }
    // A list read from the cache is not written back: that would renew its timestamp and let it
    // outlive kCacheLife.
    if (!ips.empty() && !from_cache) {
      destination_cache_.insert_or_assign(game.id, std::pair{ips, now});
    }

    // The server stored for the game goes last, so it never displaces an address found this cycle
    // as the one to probe. Working on a copy also keeps it out of the cached list.
    auto candidates = ips;
    if (game.server_ip) {
      if (const auto earlier = parse_ipv4_strict(*game.server_ip)) {
        append_new(candidates, *earlier);
      }
    }
    const std::optional<address_v4> server =
        candidates.empty() ? std::nullopt : std::optional<address_v4>(candidates.front());

    // Without a server, or with a missing or zero measurement, the decision falls back on the
    // cycle's scan ping.
    std::uint32_t direct_ms = scan_ping;
    float direct_loss_pct = 0;
    if (server) {
      const std::uint16_t port = ports.empty() ? 80 : ports.front();
      // A routed server would be probed through the tunnel adapter: the prober then binds to the physical
      // interface, or does not probe.
      const auto measured = co_await env_.probes->direct_ping(server->to_string(), port, routed_.contains(*server));
      if (measured && *measured != 0) {
        direct_ms = *measured;
      }
      direct_loss_pct = static_cast<float>(metrics_->packet_loss_pct());
    }
    const std::uint32_t tunnel_ms = metrics_->optimized_ping();

    std::string reason;
    bool use_tunnel = true;
    std::uint32_t gain_percent = 0;
    if (scanner_->smart_bypass_enabled()) {
      const auto earlier = scanner_->game_metrics(game.id);
      // The previous choice is fed back into the decision; a game with no stored metrics counts as
      // being on the tunnel.
      const bool on_tunnel = !earlier || !earlier->bypass_direct;
      auto decision = decide_route(direct_ms, direct_loss_pct, tunnel_ms, 0.0f, on_tunnel);
      reason = std::move(decision.reason);
      use_tunnel = decision.use_tunnel;
      gain_percent = decision.gain_percent;
    } else {
      reason = std::string(kReasonForcedTunnel);
    }
    // The optimized figure is the tunnel's only when the tunnel is chosen and has a nonzero ping.
    // With 40 ms direct, a chosen tunnel at 25 ms stores 25, and one at 0 stores 40.
    scanner_->set_game_metrics(game.id, !use_tunnel, std::move(reason), direct_ms,
                               use_tunnel && tunnel_ms != 0 ? tunnel_ms : direct_ms, gain_percent,
                               server ? std::optional<std::string>(server->to_string()) : std::nullopt);

    if (use_tunnel) {
      append_new(sync.pids, game.pid);
      for (const auto& candidate : candidates) {
        // Only public addresses may be routed: the pump drops the rest, so a route to a private, link-local,
        // multicast, shared or broadcast address (or the adapter's own network) would blackhole it.
        if (client::is_tunnelable_ipv4(candidate)) {
          append_new(sync.ips, candidate);
        }
      }
      for (const auto port : ports) {
        append_new(sync.ports, port);
      }
    } else {
      QV_INFO(kDesktopLogTarget,
              "Smart Routing: Bypassing tunnel for game {} (Direct ISP {}ms is faster than Tunnel {}ms)", game.id,
              direct_ms, tunnel_ms);
    }
  }

  // Stamps this cycle's addresses, drops the expired ones and merges the rest into the list. An
  // active game renews every remembered address first, so addresses expire only in cycles without
  // one.
  asio::awaitable<void> keep_addresses(SyncLists& sync, bool any_active) {
    const MonoTime now = env_.clock->steady_now();
    for (const auto& ip : sync.ips) {
      known_ips_[ip] = now;
    }
    if (any_active) {
      for (auto& [ip, seen] : known_ips_) {
        seen = now;
      }
    }
    std::erase_if(known_ips_, [&](const auto& entry) { return is_at_least(now - entry.second, kKnownAddressLife); });
    for (const auto& [ip, seen] : known_ips_) {
      append_new(sync.ips, ip);
    }
    const auto peers = co_await tcp_peers();
    // Peers are removed after the merge, which could otherwise bring one back, and from known_ips_
    // as well, so that the next cycle does not add it again.
    std::erase_if(sync.ips, [&](const auto& ip) { return contains(peers, ip); });
    for (const auto& peer : peers) {
      known_ips_.erase(peer);
    }
  }

  asio::awaitable<void> send_syncs(const SyncLists& sync, bool any_active) {
    // An empty list is held back while a game is active, so a cycle that found no address leaves
    // the daemon's last routes in place.
    if (!sync.ips.empty() || !any_active) {
      const bool sent =
          co_await ipc_request_with_timeout(ipc_, command("SYNC_ROUTES", "ips", ip_list(sync.ips))) ? true : false;
      // Without a reply the daemon may or may not have taken the new list: both count as routed.
      if (sent) {
        routed_.clear();
      }
      // For example, with A routed and B sent, a reply leaves only B here, while no reply leaves
      // both A and B.
      routed_.insert(sync.ips.begin(), sync.ips.end());
    }
    (void)co_await ipc_request_with_timeout(ipc_, command("SYNC_GAME_PORTS", "ports", number_list(sync.ports)));
    (void)co_await ipc_request_with_timeout(ipc_, command("SYNC_GAME_PIDS", "pids", number_list(sync.pids)));
  }

  // One pass from scan to sync. The ping is read once, so the scan and every game's fallback use
  // the same figure.
  asio::awaitable<void> detection_cycle() {
    const std::uint32_t ping = scan_ping();
    auto scan_job = [scanner = scanner_, ping, optimized = metrics_->optimized_ping(), jitter = metrics_->jitter_ms(),
                     loss = static_cast<float>(metrics_->packet_loss_pct())] {
      return scanner->scan(ping, optimized, jitter, loss);
    };
    std::vector<GameStatus> active;
    for (auto& game : co_await env_.pool->run_blocking(scan_job)) {
      if (is_active_game(game)) {
        active.push_back(std::move(game));
      }
    }
    SyncLists sync;
    if (active.empty()) {
      ++idle_cycles_;
      if (idle_cycles_ >= kIdleCyclesBeforeLowering && tunnel_raised_) {
        QV_INFO(kDesktopLogTarget, "No game running for a while: lowering the tunnel");
        co_await lower_and_record();
        // With the known ports gone too, the next game's ports count as new and trigger a sample
        // at once.
        known_ips_.clear();
        destination_cache_.clear();
        known_local_ports_.clear();
      }
    } else {
      idle_cycles_ = 0;
      if (!tunnel_raised_) {
        co_await raise_tunnel();
      }
      for (const auto& game : active) {
        co_await route_game(game, ping, sync);
      }
    }
    // Runs in idle cycles too: the empty list is refilled from known_ips_, so routes last until
    // the lowering while ports and processes are already sent empty.
    co_await keep_addresses(sync, !active.empty());
    // After a raise without a reply nothing is synced; the next cycle with an active game tries
    // the raise again.
    if (tunnel_raised_) {
      co_await send_syncs(sync, !active.empty());
    }
  }

  const std::shared_ptr<std::atomic<bool>> is_running_;
  const std::shared_ptr<std::atomic<bool>> detection_enabled_;
  const std::shared_ptr<const IpcClient> ipc_;
  const std::shared_ptr<LatencyMetrics> metrics_;
  const std::shared_ptr<GameScanner> scanner_;
  const MonitorEnvironment env_;

  // True from an answered raise until the next lowering, answered or not.
  bool tunnel_raised_ = false;
  bool last_lower_ok_ = false;
  std::uint32_t idle_cycles_ = 0;
  // Each address with the time it last counted as in use.
  KnownIps known_ips_;
  std::unordered_map<std::string, std::pair<std::vector<address_v4>, MonoTime>> destination_cache_;
  // Ports already handed to a sample; they are forgotten only at the idle lowering.
  std::unordered_set<std::uint16_t> known_local_ports_;
  MonoTime last_sample_at_;
  // What the daemon may hold host routes for: the addresses of the SYNC_ROUTES requests since it last
  // confirmed a list or a lowering.
  std::set<address_v4> routed_;
};

}  // namespace

asio::awaitable<bool> lower_tunnel(std::shared_ptr<const IpcClient> ipc) {
  co_return (co_await lower(std::move(ipc))).last_ok;
}

asio::awaitable<void> run_game_monitor(std::shared_ptr<std::atomic<bool>> is_running,
                                       std::shared_ptr<std::atomic<bool>> detection_enabled,
                                       std::shared_ptr<const IpcClient> ipc, std::shared_ptr<LatencyMetrics> metrics,
                                       std::shared_ptr<GameScanner> scanner, MonitorEnvironment environment) {
  // The monitor lives in this coroutine's frame and so outlasts run(), which refers to it across
  // every suspension.
  GameMonitor monitor(std::move(is_running), std::move(detection_enabled), std::move(ipc), std::move(metrics),
                      std::move(scanner), std::move(environment));
  co_await monitor.run();
}

}  // namespace qv::desktop

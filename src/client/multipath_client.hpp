#pragma once
// The shared state of one tunnel session held with two relays at once (routes A and B). Built by the
// tunnel task and shared by handle with dispatch (pump thread), the return path, the keepalive loop, the
// watchdog, the direct-route probe and STATUS. The operations on it live in their own files: dispatch,
// return_path, relay_handshake, keepalive.
//
// Times: every stored time and every silence or idle test is on the steady clock, so a step of the wall
// clock neither fakes nor hides relay silence. The relay clock is a steady-clock anchor set at each
// handshake from the egress relay's reply (the relay-time estimate then plus the steady time elapsed
// since); before the first handshake it starts from the wall clock. Only the handshake init's timestamp
// reads the wall clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "client/handshake_reply.hpp"
#include "client/multipath_snapshot.hpp"
#include "client/redundancy_policy.hpp"
#include "client/route.hpp"
#include "client/route_stats.hpp"
#include "client/session_state.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/log_rate_limiter.hpp"
#include "common/result.hpp"
#include "proto/secret_key.hpp"
#include "proto/tunnel_error.hpp"

namespace qv::client {

struct DecisionFlags {
  bool primary_is_b = false;
  bool duplicating = true;
  bool fec_on = false;
};

struct MultipathOptions {
  UdpEndpoint route_a;
  UdpEndpoint route_b;
  std::uint32_t session_id = 0;
  proto::SecretKey initial_key;  // fills the key slot until the first successful handshake
  RedundancyMode mode = RedundancyMode::Default;
  std::shared_ptr<const Clock> clock = system_clock();
  // For the route sockets; a route whose relay has the other address family binds that family's wildcard.
  UdpEndpoint bind_address{asio::ip::address_v4::any(), 0};
};

class MultipathClient {
 public:
  // Binds one UDP socket for route A and then one for route B (see MultipathOptions::bind_address), both on the
  // io_context behind `executor` (a task's own executor is unwrapped: the sockets outlive the task).
  static qv::Result<std::shared_ptr<MultipathClient>, proto::TunnelError> create(const asio::any_io_executor& executor,
                                                                                 MultipathOptions options);

  MultipathClient(const MultipathClient&) = delete;
  MultipathClient& operator=(const MultipathClient&) = delete;

  const UdpEndpoint& route_a() const { return route_a_; }
  const UdpEndpoint& route_b() const { return route_b_; }
  const UdpEndpoint& route_endpoint(Route route) const { return route == Route::A ? route_a_ : route_b_; }
  // The route sockets. They are configured at creation (non-blocking, except on Windows, where asio's
  // receives leave that flag alone) and never afterwards, so threads share them as follows:
  //   - synchronous sends, from any thread: dispatch (data path or pump thread), the keepalive loop, the
  //     handshake;
  //   - one receive at a time per socket: the path tasks' asynchronous ones during the first handshake,
  //     then either the daemon's one-thread data path (synchronous, after its wait showed the socket) or
  //     the return path's loop of that route, which alone may cancel the socket's pending receive;
  //   - nobody closes, rebinds or changes a socket's options while the client is shared.
  asio::ip::udp::socket& socket(Route route) { return route == Route::A ? socket_a_ : socket_b_; }
  std::uint32_t session_id() const { return session_id_; }
  const Clock& clock() const { return *clock_; }

  // Clocks.
  std::uint64_t unix_now_us() const { return clock_->system_now_us(); }
  std::uint64_t relay_now_us() const;
  // Anchors the relay clock: `relay_time_us` was the relay's time at `at` (may be negative before 1970).
  void calibrate_relay_clock(std::int64_t relay_time_us, MonoTime at);
  std::chrono::nanoseconds since_last_rx() const { return since(last_rx_us_); }
  std::chrono::nanoseconds since_game_traffic() const { return since(last_game_traffic_us_); }
  std::chrono::nanoseconds since_last_check() const { return since(last_check_us_); }
  // A sign of life from the relays; ignored while their replies keep failing the time test (below).
  void note_rx() {
    if (stale_replies_in_row_.load(std::memory_order_relaxed) < kStaleRepliesAsSilence) {
      stamp(last_rx_us_);
    }
  }
  void note_game_traffic() { stamp(last_game_traffic_us_); }
  void note_check() { stamp(last_check_us_); }

  // Authenticated data and parity replies that fail the replay window's time test mean that the relay
  // clock estimate is off: the egress relay's clock stepped, or the steady clock drifted over hours of
  // play. After kStaleRepliesAsSilence of them in a row the relays count as silent (note_rx is ignored)
  // until a reply passes the test again or a handshake calibrates the clock anew, so the keepalive's
  // silence test redoes the handshake instead of every reply being dropped while heartbeats keep the
  // routes up.
  static constexpr std::uint32_t kStaleRepliesAsSilence = 16;
  void note_reply_in_time() {
    if (stale_replies_in_row_.load(std::memory_order_relaxed) != 0) {
      stale_replies_in_row_.store(0, std::memory_order_relaxed);
    }
  }
  void note_reply_out_of_time() { stale_replies_in_row_.fetch_add(1, std::memory_order_relaxed); }

  // Keys.
  proto::SecretKey current_session_key() const;
  // Stores the key, then drops every secondary session together with its key, so each secondary
  // destination is re-keyed (same id, new key, announced again) at its next packet.
  void install_session_key(const proto::SecretKey& key);
  // The key of a registered session id other than the main one.
  std::optional<proto::SecretKey> secondary_key(std::uint32_t id) const;
  // Called by dispatch with egress_state held (lock order egress_state, then secondary_keys).
  void register_secondary_key(std::uint32_t id, const proto::SecretKey& key);

  // Routing flags.
  bool egress_is_route_b() const { return egress_route() == Route::B; }
  Route egress_route() const { return egress_route_.load(std::memory_order_relaxed); }
  void set_egress_route(Route route) { egress_route_.store(route, std::memory_order_relaxed); }
  Route primary_route() const { return primary_route_.load(std::memory_order_relaxed); }
  bool fec_on() const { return fec_on_.load(std::memory_order_relaxed); }
  bool duplicating() const { return duplicating_.load(std::memory_order_relaxed); }
  DecisionFlags decision_flags() const;
  // Publishes the three results of a policy decision, each as its own relaxed store.
  void publish_decision(const RedundancyDecision& decision);

  // Statistics.
  Guarded<RouteStats>& stats(Route route) { return route == Route::A ? stats_a_ : stats_b_; }
  void count_rx(Route route) {
    (route == Route::A ? rx_count_a_ : rx_count_b_).fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t rx_count(Route route) const {
    return (route == Route::A ? rx_count_a_ : rx_count_b_).load(std::memory_order_relaxed);
  }
  MultipathSnapshot stats_snapshot();
  // Runs the redundancy policy on both routes' statistics and publishes its decision.
  void policy_tick();
  // After a handshake: fresh statistics on both routes, the policy restarted on `route`, and no replies
  // counted as out of time.
  void reset_after_handshake(Route route);

  std::uint64_t take_seq() { return next_seq_.fetch_add(1, std::memory_order_relaxed); }

  // Locked state reached by the operations' files. Lock order where two are held: egress_state before
  // secondary_keys, rx_sessions before rebuilt.
  Guarded<EgressState> egress_state;
  // The keys of the secondary sessions in egress_state, by id, for the return path; written only while
  // egress_state is held, so the two never disagree.
  SharedGuarded<std::unordered_map<std::uint32_t, proto::SecretKey>> secondary_keys;
  Guarded<std::unordered_map<std::uint32_t, RxSession>> rx_sessions;
  Guarded<std::deque<RebuiltReply>> rebuilt;
  Guarded<std::optional<HandshakeReplySender>> control_tx;
  Guarded<RedundancyPolicy> policy;
  // Per-route send failure lines of dispatch and heartbeats, which a broken route would otherwise repeat
  // on every packet and every tick.
  LogRateLimiter dispatch_failure_log_a;
  LogRateLimiter dispatch_failure_log_b;
  LogRateLimiter heartbeat_failure_log_a;
  LogRateLimiter heartbeat_failure_log_b;

 private:
  MultipathClient(const asio::any_io_executor& executor, MultipathOptions& options);

  std::chrono::nanoseconds since(const std::atomic<std::int64_t>& stamp_us) const;
  void stamp(std::atomic<std::int64_t>& stamp_us) const;

  const UdpEndpoint route_a_;
  const UdpEndpoint route_b_;
  asio::ip::udp::socket socket_a_;
  asio::ip::udp::socket socket_b_;
  const std::uint32_t session_id_;
  const std::shared_ptr<const Clock> clock_;

  SharedGuarded<proto::SecretKey> session_key_;
  std::atomic<std::uint64_t> next_seq_{1};
  Guarded<RouteStats> stats_a_;
  Guarded<RouteStats> stats_b_;
  std::atomic<std::uint64_t> rx_count_a_{0};
  std::atomic<std::uint64_t> rx_count_b_{0};
  // Steady-clock microseconds.
  std::atomic<std::int64_t> last_rx_us_;
  std::atomic<std::int64_t> last_game_traffic_us_;
  std::atomic<std::int64_t> last_check_us_;
  // Relay time minus steady time, in microseconds.
  std::atomic<std::int64_t> relay_minus_steady_us_;
  std::atomic<std::uint32_t> stale_replies_in_row_{0};
  std::atomic<Route> egress_route_{Route::A};
  std::atomic<Route> primary_route_{Route::A};
  std::atomic<bool> duplicating_{true};
  std::atomic<bool> fec_on_{false};
};

}  // namespace qv::client

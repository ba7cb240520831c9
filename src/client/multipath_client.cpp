#include "client/multipath_client.hpp"

#include <algorithm>

#include "common/async/abortable_executor.hpp"

namespace qv::client {
namespace {

qv::Result<asio::ip::udp::socket, proto::TunnelError> bind_socket(const asio::any_io_executor& executor,
                                                                  const UdpEndpoint& address) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec) {
    socket.bind(address, ec);
  }
#if !defined(ASIO_HAS_IOCP)
  if (!ec) {
    // Set once here, before the socket is shared: asio's reactor would otherwise set the socket's internal
    // non-blocking flag at the first asynchronous receive, while another thread's send reads it. A send
    // that would block fails with would_block instead, which every sender treats as a failed send.
    // (Windows' completion ports never touch the flag, so there the socket stays blocking.)
    socket.non_blocking(true, ec);
  }
#endif
  if (ec) {
    return qv::err(proto::TunnelError{proto::TunnelError::Io{ec}});
  }
  return socket;
}

// A relay of the other address family than the bind address gets its own family's wildcard: an IPv4
// socket cannot reach an IPv6 relay.
UdpEndpoint bind_address_for(const UdpEndpoint& relay, const UdpEndpoint& bind_address) {
  if (relay.address().is_v6() == bind_address.address().is_v6()) {
    return bind_address;
  }
  return relay.address().is_v6() ? UdpEndpoint(asio::ip::address_v6::any(), 0)
                                  : UdpEndpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace

qv::Result<std::shared_ptr<MultipathClient>, proto::TunnelError> MultipathClient::create(
    const asio::any_io_executor& any_executor, MultipathOptions options) {
  // The sockets outlive the task that creates the client, so they never take a task's own executor.
  const asio::any_io_executor executor = async::base_executor(any_executor);
  auto socket_a = bind_socket(executor, bind_address_for(options.route_a, options.bind_address));
  if (!socket_a) {
    return qv::err(socket_a.error());
  }
  auto socket_b = bind_socket(executor, bind_address_for(options.route_b, options.bind_address));
  if (!socket_b) {
    return qv::err(socket_b.error());
  }
  std::shared_ptr<MultipathClient> client(new MultipathClient(executor, options));
  client->socket_a_ = std::move(*socket_a);
  client->socket_b_ = std::move(*socket_b);
  return client;
}

MultipathClient::MultipathClient(const asio::any_io_executor& executor, MultipathOptions& options)
    : policy(options.mode),
      route_a_(options.route_a),
      route_b_(options.route_b),
      socket_a_(executor),
      socket_b_(executor),
      session_id_(options.session_id),
      clock_(std::move(options.clock)),
      session_key_(options.initial_key),
      stats_a_(clock_->steady_now()),
      stats_b_(clock_->steady_now()) {
  egress_state.with([&](EgressState& state) { state.main_key = options.initial_key; });
  const std::int64_t now_us = steady_us(clock_->steady_now());
  last_rx_us_ = now_us;
  last_game_traffic_us_ = now_us;
  last_check_us_ = now_us;
  relay_minus_steady_us_ = static_cast<std::int64_t>(clock_->system_now_us()) - now_us;
}

std::uint64_t MultipathClient::relay_now_us() const {
  const std::int64_t relay_us =
      steady_us(clock_->steady_now()) + relay_minus_steady_us_.load(std::memory_order_relaxed);
  return relay_us < 1 ? 0 : static_cast<std::uint64_t>(relay_us);
}

void MultipathClient::calibrate_relay_clock(std::int64_t relay_time_us, MonoTime at) {
  relay_minus_steady_us_.store(relay_time_us - steady_us(at), std::memory_order_relaxed);
}

std::chrono::nanoseconds MultipathClient::since(const std::atomic<std::int64_t>& stamp_us) const {
  const std::int64_t elapsed = steady_us(clock_->steady_now()) - stamp_us.load(std::memory_order_relaxed);
  return std::chrono::microseconds(std::max<std::int64_t>(elapsed, 0));
}

void MultipathClient::stamp(std::atomic<std::int64_t>& stamp_us) const {
  stamp_us.store(steady_us(clock_->steady_now()), std::memory_order_relaxed);
}

proto::SecretKey MultipathClient::current_session_key() const {
  return session_key_.with_shared([](const proto::SecretKey& key) { return key; });
}

void MultipathClient::install_session_key(const proto::SecretKey& key) {
  session_key_.with([&](proto::SecretKey& slot) { slot = key; });
  // The secondary keys are cleared while egress_state is still held: a dispatch that registered a fresh
  // secondary key in between would otherwise lose it and leave that destination's replies unreadable.
  egress_state.with([&](EgressState& state) {
    state.main_key = key;
    state.secondaries.clear();
    secondary_keys.with([](auto& keys) { keys.clear(); });
  });
}

std::optional<proto::SecretKey> MultipathClient::secondary_key(std::uint32_t id) const {
  return secondary_keys.with_shared([&](const auto& keys) -> std::optional<proto::SecretKey> {
    const auto found = keys.find(id);
    if (found == keys.end()) {
      return std::nullopt;
    }
    return found->second;
  });
}

void MultipathClient::register_secondary_key(std::uint32_t id, const proto::SecretKey& key) {
  secondary_keys.with([&](auto& keys) { keys.insert_or_assign(id, key); });
}

DecisionFlags MultipathClient::decision_flags() const {
  return DecisionFlags{primary_route() == Route::B, duplicating(), fec_on()};
}

MultipathSnapshot MultipathClient::stats_snapshot() {
  const MonoTime now = clock_->steady_now();
  const RouteSnapshot a = stats_a_.with([&](const RouteStats& stats) { return stats.snapshot(now); });
  const RouteSnapshot b = stats_b_.with([&](const RouteStats& stats) { return stats.snapshot(now); });
  MultipathSnapshot snapshot;
  snapshot.rtt_a_us = a.rtt_us;
  snapshot.rtt_b_us = b.rtt_us;
  snapshot.jitter_a_us = a.jitter_us;
  snapshot.jitter_b_us = b.jitter_us;
  snapshot.rx_count_a = rx_count(Route::A);
  snapshot.rx_count_b = rx_count(Route::B);
  snapshot.loss_a_permille = a.loss_permille;
  snapshot.loss_b_permille = b.loss_permille;
  snapshot.down_a = a.down;
  snapshot.down_b = b.down;
  snapshot.egress_is_b = egress_is_route_b();
  snapshot.primary_is_b = primary_route() == Route::B;
  snapshot.duplicating = duplicating();
  snapshot.fec = fec_on();
  return snapshot;
}

void MultipathClient::policy_tick() {
  const MonoTime now = clock_->steady_now();
  const RouteSnapshot a = stats_a_.with([&](const RouteStats& stats) { return stats.snapshot(now); });
  const RouteSnapshot b = stats_b_.with([&](const RouteStats& stats) { return stats.snapshot(now); });
  publish_decision(policy.with([&](RedundancyPolicy& p) { return p.decide(now, a, b); }));
}

void MultipathClient::publish_decision(const RedundancyDecision& decision) {
  primary_route_.store(decision.primary, std::memory_order_relaxed);
  duplicating_.store(decision.duplicating, std::memory_order_relaxed);
  fec_on_.store(decision.fec, std::memory_order_relaxed);
}

void MultipathClient::reset_after_handshake(Route route) {
  const MonoTime now = clock_->steady_now();
  stats_a_.with([&](RouteStats& stats) { stats = RouteStats(now); });
  stats_b_.with([&](RouteStats& stats) { stats = RouteStats(now); });
  policy.with([&](RedundancyPolicy& p) { p.reset_to_route(route); });
  primary_route_.store(route, std::memory_order_relaxed);
  stale_replies_in_row_.store(0, std::memory_order_relaxed);
}

}  // namespace qv::client

#include "client/keepalive.hpp"

#include <array>
#include <cstdint>

#include <asio/this_coro.hpp>

#include "client/dispatch.hpp"
#include "client/relay_handshake.hpp"
#include "common/async/periodic_timer.hpp"
#include "common/duration_format.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "platform/os_error.hpp"
#include "proto/packet.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kEgressCheckAfter = 60s;

void send_heartbeats(MultipathClient& client) {
  std::array<std::uint8_t, proto::MAX_PACKET> packet;
  const std::uint64_t seq = client.take_seq();
  const std::uint64_t ts = client.relay_now_us();
  const proto::SecretKey key = client.current_session_key();
  const std::array<std::uint8_t, 1> fec_byte{static_cast<std::uint8_t>(client.fec_on() ? 1 : 0)};
  auto length = proto::seal_packet(key.bytes(), client.session_id(), seq, ts, proto::FLAG_HEARTBEAT, std::monostate{},
                                   fec_byte, packet);
  if (!length) {
    return;  // a one-byte payload always fits; nothing to send otherwise
  }
  const MonoTime now = client.clock().steady_now();
  client.stats(Route::A).with([&](RouteStats& stats) { stats.record_probe_sent(seq, now); });
  client.stats(Route::B).with([&](RouteStats& stats) { stats.record_probe_sent(seq, now); });

  const std::span<const std::uint8_t> heartbeat(packet.data(), *length);
  for (Route route : {Route::A, Route::B}) {
    auto sent = send_to_relay(client, route, heartbeat);
    LogRateLimiter& limiter = route == Route::A ? client.heartbeat_failure_log_a : client.heartbeat_failure_log_b;
    if (!sent && limiter.allow(now)) {
      QV_WARN(kMultipathLogTarget, "Failed to send heartbeat on Route {}: {}", route, qv::os_error_text(sent.error()));
    }
  }
}

}  // namespace

asio::awaitable<void> keepalive_loop(std::shared_ptr<MultipathClient> client, std::optional<proto::Key> relay_key,
                                     std::chrono::nanoseconds heartbeat_interval,
                                     std::chrono::nanoseconds silence_limit) {
  async::PeriodicTimer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<async::PeriodicTimer::Clock::duration>(heartbeat_interval),
                             async::MissedTicks::Burst);
  for (;;) {
    co_await timer.tick();
    send_heartbeats(*client);
    client->policy_tick();
    if (!relay_key) {
      continue;
    }

    const auto since_traffic = client->since_game_traffic();
    if (client->since_last_check() >= kEgressCheckAfter &&
        std::chrono::duration_cast<std::chrono::seconds>(since_traffic) >= kEgressCheckAfter) {
      QV_DEBUG(kMultipathLogTarget, "No game traffic for {}: checking which relay is the better egress",
               format_duration(since_traffic));
      if (auto checked = co_await recheck_relays(client, *relay_key); !checked) {
        QV_WARN(kMultipathLogTarget, "Egress check failed: {}", checked.error());
      }
      continue;
    }

    const auto silent_for = client->since_last_rx();
    if (silent_for > silence_limit) {
      QV_WARN(kMultipathLogTarget, "Relay silent for {}: redoing the handshake", format_duration(silent_for));
      if (auto renewed = co_await recheck_relays(client, *relay_key)) {
        QV_INFO(kMultipathLogTarget, "Relay session re-established");
      } else {
        QV_WARN(kMultipathLogTarget, "Re-handshake failed: {}", renewed.error());
      }
    }
  }
}

}  // namespace qv::client

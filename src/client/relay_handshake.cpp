#include "client/relay_handshake.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/egress_choice.hpp"
#include "client/endpoint_conversion.hpp"
#include "common/async/select.hpp"
#include "common/duration_format.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "proto/handshake.hpp"
#include "proto/packet.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptTime = 500ms;
constexpr unsigned kMaxAttempts = 5;

std::string optional_duration_text(const std::optional<std::chrono::nanoseconds>& duration) {
  return duration ? "Some(" + format_duration(*duration) + ")" : "None";
}

// A relay's time as read from one of its replies.
struct RelayTime {
  std::int64_t relay_us = 0;
  MonoTime at{};
};

// Per-route results of one run.
struct RouteOutcome {
  std::vector<std::chrono::nanoseconds> samples;
  std::optional<proto::SecretKey> key;
  std::optional<RelayTime> time;  // from the same reply as the key
  bool answered = false;          // in the current attempt
};

// The relay's time when its reply arrived: its timestamp plus half the round trip. Logs the offset from
// the wall clock, which is what the calibration amounts to.
RelayTime relay_time_of(const MultipathClient& client, Route route, std::uint64_t server_time,
                        std::chrono::nanoseconds rtt, MonoTime arrived) {
  const std::uint64_t half = static_cast<std::uint64_t>(whole_us(rtt)) / 2;
  const std::uint64_t estimate = server_time > std::numeric_limits<std::uint64_t>::max() - half
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : server_time + half;
  const std::uint64_t local = client.unix_now_us();
  const auto offset = static_cast<std::int64_t>(estimate - local);
  QV_INFO(kMultipathLogTarget, "Calibrated relay clock offset via {}: {:+} ms (server ts={}, client ts={})", route,
          offset / 1000, server_time, local);
  return RelayTime{
      static_cast<std::int64_t>(std::min<std::uint64_t>(estimate, std::numeric_limits<std::int64_t>::max())), arrived};
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void send_init(MultipathClient& client, Route route, std::span<const std::uint8_t> init) {
  std::error_code ignored;  // an unanswered init simply lets the attempt run to its deadline
  client.socket(route).send_to(asio::buffer(init.data(), init.size()), client.route_endpoint(route), 0, ignored);
}

// Adopts route `egress` after a successful run: its key, its relay's clock, and a fresh start for every
// per-session record. The clock comes from the egress relay because that relay stamps every later reply
// (the other relay's frames are answered through it); the relays' clocks may disagree by more than the
// replay window tolerates.
void adopt(MultipathClient& client, Route egress, const proto::SecretKey& key, const std::optional<RelayTime>& time,
           const std::optional<std::chrono::nanoseconds>& median_a,
           const std::optional<std::chrono::nanoseconds>& median_b) {
  const std::string relay = endpoint_text(client.route_endpoint(egress));
  if (egress != client.egress_route()) {
    QV_INFO(kMultipathLogTarget, "Egress relay changed to {}: the game server will see a new source address", relay);
  }
  QV_INFO(kMultipathLogTarget, "Egress relay {} (round trip: route A {}, route B {})", relay,
          optional_duration_text(median_a), optional_duration_text(median_b));
  if (time) {
    client.calibrate_relay_clock(time->relay_us, time->at);
  }
  client.set_egress_route(egress);
  client.install_session_key(key);
  client.rx_sessions.with([](auto& sessions) { sessions.clear(); });
  client.reset_after_handshake(egress);
  client.note_rx();
  client.note_check();
}

}  // namespace

std::optional<std::chrono::nanoseconds> median_rtt(std::vector<std::chrono::nanoseconds> samples) {
  if (samples.empty()) {
    return std::nullopt;
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

asio::awaitable<qv::Result<proto::SecretKey, proto::TunnelError>> handshake_relays(
    std::shared_ptr<MultipathClient> client, proto::Key relay_key, HandshakeReplyReceiver& replies, bool recheck) {
  std::array<std::uint8_t, proto::HANDSHAKE_PACKET_SIZE> init_packet{};
  auto init = proto::handshake_init(relay_key, client->session_id(), init_packet);
  if (!init) {
    co_return qv::err(proto::TunnelError{proto::TunnelError::Handshake{init.error()}});
  }
  std::array<RouteOutcome, 2> outcome;
  const auto at = [&](Route route) -> RouteOutcome& { return outcome[static_cast<std::size_t>(route)]; };

  unsigned attempts = 0;
  unsigned attempts_answered = 0;
  while (attempts_answered == 0 && attempts < kMaxAttempts) {
    ++attempts;
    replies.drain();
    const MonoTime attempt_start = client->clock().steady_now();
    const auto deadline = std::chrono::steady_clock::now() + kAttemptTime;
    send_init(*client, Route::A, init_packet);
    send_init(*client, Route::B, init_packet);
    at(Route::A).answered = false;
    at(Route::B).answered = false;

    for (;;) {
      // A stream of bogus replies must not stretch the attempt: a queued one would win against an expired timer.
      std::optional<std::optional<HandshakeReply>> received;
      if (std::chrono::steady_clock::now() < deadline) {
        received = co_await async::until(replies.recv(), deadline);
      }
      if (received && !*received) {
        co_await sleep_until(deadline);  // every sender is gone: nothing can arrive before the deadline
        received.reset();
      }
      if (!received) {
        if (at(Route::A).answered || at(Route::B).answered) {
          ++attempts_answered;
        }
        break;
      }
      const HandshakeReply& reply = **received;
      auto key = proto::handshake_finish(init->state, reply.datagram);
      if (!key) {
        continue;
      }
      const MonoTime arrived = client->clock().steady_now();
      const auto rtt = std::max(std::chrono::nanoseconds::zero(), arrived - attempt_start);
      RouteOutcome& route = at(reply.route);
      if (!route.answered) {
        route.answered = true;
        route.samples.push_back(rtt);
      }
      if (const auto header = proto::parse_header(reply.datagram)) {
        route.time = relay_time_of(*client, reply.route, header->timestamp, rtt, arrived);
      }
      route.key = std::move(*key);
      if (at(Route::A).answered && at(Route::B).answered) {
        ++attempts_answered;
        break;
      }
    }
  }

  const auto median_a = median_rtt(at(Route::A).samples);
  const auto median_b = median_rtt(at(Route::B).samples);
  const auto egress = choose_egress(median_a, median_b, client->egress_route(), recheck);
  if (!egress || !at(*egress).key) {
    co_return qv::err(proto::TunnelError{proto::TunnelError::HandshakeTimeout{}});
  }
  const proto::SecretKey key = *at(*egress).key;
  adopt(*client, *egress, key, at(*egress).time, median_a, median_b);
  co_return key;
}

asio::awaitable<qv::Result<proto::SecretKey, proto::TunnelError>> recheck_relays(
    std::shared_ptr<MultipathClient> client, proto::Key relay_key) {
  auto channel = async::make_channel<HandshakeReply>(co_await asio::this_coro::executor);
  client->control_tx.with([&](std::optional<HandshakeReplySender>& slot) { slot = std::move(channel.sender); });
  auto result = co_await handshake_relays(client, relay_key, channel.receiver, true);
  client->control_tx.with([](std::optional<HandshakeReplySender>& slot) { slot.reset(); });
  co_return result;
}

asio::awaitable<void> path_receive_loop(std::shared_ptr<MultipathClient> client, Route route,
                                        HandshakeReplySender replies) {
  std::array<std::uint8_t, proto::MAX_UDP_DATAGRAM> buffer;  // any datagram fits: a longer one shows as such
  for (;;) {
    auto [ec, length] = co_await client->socket(route).async_receive(asio::buffer(buffer),
                                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_reset || ec == asio::error::message_size || length > proto::MAX_PACKET) {
      continue;  // an ICMP port-unreachable for an earlier send (Windows), or an oversized datagram
    }
    if (ec) {
      co_return;
    }
    if (!replies.send(HandshakeReply{route, {buffer.begin(), buffer.begin() + length}})) {
      co_return;
    }
  }
}

std::array<async::Task, 2> spawn_path_tasks(const asio::any_io_executor& executor, const HandshakeReplySender& replies,
                                            std::shared_ptr<MultipathClient> client) {
  return {async::spawn(executor, path_receive_loop(client, Route::A, replies)),
          async::spawn(executor, path_receive_loop(client, Route::B, replies))};
}

}  // namespace qv::client

// The client against the loopback relay pair: handshakes, egress choice, dispatch, return path, keepalive.
#include <algorithm>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "client/endpoint_conversion.hpp"
#include "common/endpoint_text.hpp"
#include "tunnel_fixture.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using test::TunnelTest;
using tools::PacketKind;

// Log target of the client's own messages, for count_exact; the policy's route switches are looked
// up under a different target.
constexpr const char* kTarget = "quorvantelis_client::multipath";
const UdpEndpoint kServer1(asio::ip::make_address_v4("203.0.113.10"), 27015);
const UdpEndpoint kServer2(asio::ip::make_address_v4("203.0.113.20"), 27015);

// The test relays answer with the payload reversed, "hello" coming back as "olleh", so a reply
// cannot be mistaken for the text that was sent.
std::string reversed(std::string text) {
  std::reverse(text.begin(), text.end());
  return text;
}

// Counts what actually arrived at a relay: packets marked lost are left out, and the forwarded
// flag separates those sent directly from those that came inside a forward frame.
std::size_t count_kind(const std::vector<tools::ReceivedPacket>& packets, PacketKind kind, bool forwarded) {
  return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(), [&](const auto& packet) {
    return packet.kind == kind && packet.forwarded == forwarded && !packet.lost;
  }));
}

TEST_F(TunnelTest, HandshakeWithBothRelaysPicksTheFasterAsEgress) {
  tools::RelayFaults slow;
  slow.delay = 40ms;
  // Faults go in before the handshake starts. The 40 ms on A are far more than a loopback round
  // trip, so B answers first.
  relays.a().set_faults(slow);
  make_client();
  auto key = first_handshake();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(*key == client->current_session_key());
  EXPECT_EQ(client->egress_route(), Route::B);
  EXPECT_EQ(client->primary_route(), Route::B);
  EXPECT_EQ(relays.a().counters().handshakes, 1u);
  EXPECT_EQ(relays.b().counters().handshakes, 1u);

  const std::string relay_b = endpoint_text(relays.b().endpoint());
  EXPECT_EQ(log.count_exact(kTarget,
                            "Egress relay changed to " + relay_b + ": the game server will see a new source address"),
            1u);
  // The summary must hold a time for both routes, so the slower reply has been taken in before it
  // is written. The times vary from run to run, which is why the text is matched in two pieces
  // around them.
  const auto summary = log.matching("Egress relay " + relay_b + " (round trip: route A Some(");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("ms), route B Some("), std::string::npos);
  EXPECT_EQ(log.count("Calibrated relay clock offset via A: "), 1u);
  EXPECT_EQ(log.count("Calibrated relay clock offset via B: "), 1u);
}

TEST_F(TunnelTest, OnlyTheAnsweringRelayCanBecomeEgress) {
  tools::RelayFaults silent;
  silent.silent = true;
  // Route A is where a client starts out, as the timeout test below shows, so ending on B proves
  // that the choice followed the answer and did not just keep the initial value.
  relays.a().set_faults(silent);
  make_client();
  ASSERT_TRUE(first_handshake().has_value());
  EXPECT_EQ(client->egress_route(), Route::B);
  EXPECT_EQ(
      log.count("Egress relay " + endpoint_text(relays.b().endpoint()) + " (round trip: route A None, route B Some("),
      1u);
}

TEST_F(TunnelTest, NoAnswerInFiveAttemptsIsATimeoutThatChangesNothing) {
  tools::RelayFaults silent;
  silent.silent = true;
  relays.a().set_faults(silent);
  relays.b().set_faults(silent);
  make_client();
  // Kept for comparison: a failed handshake must leave the key in use untouched.
  const proto::SecretKey before = client->current_session_key();
  auto result = first_handshake();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Handshake timed out waiting for relay response");
  EXPECT_TRUE(client->current_session_key() == before);
  EXPECT_EQ(client->egress_route(), Route::A);
  EXPECT_EQ(count_kind(relays.a().received(), PacketKind::HandshakeInit, false), 5u);
  EXPECT_EQ(count_kind(relays.b().received(), PacketKind::HandshakeInit, false), 5u);
  // One init for the whole run: all five attempts carry the same bytes.
  const auto inits = relays.a().received();
  // all_of is true for an empty list and never reaches inits[0] then, so it is the count of five
  // above that catches a relay which received nothing.
  EXPECT_TRUE(std::all_of(inits.begin(), inits.end(), [&](const auto& p) { return p.payload == inits[0].payload; }));
}

TEST_F(TunnelTest, RelayClockComesFromTheEgressRelayWhenTheRelaysDisagree) {
  tools::RelayFaults ahead;
  ahead.clock_offset_us = 10'000'000;
  ahead.delay = 30ms;  // A answers last and is not chosen: B, on the true time, becomes egress
  relays.a().set_faults(ahead);
  tools::RelayFaults a_second_ahead;
  a_second_ahead.clock_offset_us = 1'000'000;
  // The three possible results are far apart: 1,000,000 us if B's reply set the clock, 10,000,000
  // us if A's did, and about 0 without any calibration.
  relays.b().set_faults(a_second_ahead);
  start_tunnel();
  ASSERT_EQ(client->egress_route(), Route::B);
  // Both replies are logged as they come; the egress relay's sets the clock.
  const auto offset_ms = [&](Route route) {
    const auto lines = log.matching(fmt::format("Calibrated relay clock offset via {}: +", route));
    EXPECT_EQ(lines.size(), 1u) << fmt::format("{}", route);
    // The number starts three characters after the find position, behind ": +", and stoi stops at
    // the first character that is not a digit. A missing line yields 0, which fails the range
    // checks below instead of reading past an empty list.
    return lines.empty() ? 0 : std::stoi(lines[0].substr(lines[0].find(": +") + 3));
  };
  EXPECT_NEAR(offset_ms(Route::A), 10'000, 100);
  EXPECT_NEAR(offset_ms(Route::B), 1'000, 100);
  // Both times are unsigned, so they are cast before the subtraction; a relay clock behind the
  // client's would otherwise wrap to a huge value. The tolerance of 100,000 us accepts 0.9 s to
  // 1.1 s.
  const auto offset =
      static_cast<std::int64_t>(client->relay_now_us()) - static_cast<std::int64_t>(client->unix_now_us());
  EXPECT_NEAR(offset, 1'000'000, 100'000);

  // Every reply is stamped by B, and gets through.
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  // Had A's offset been taken, B's replies would seem nine seconds old to the client and be
  // dropped as TooOld.
  for (int i = 0; i < 3; ++i) {
    dispatch_text(kServer1, "through " + std::to_string(i));
  }
  ASSERT_TRUE(interceptor->wait_for_injected(3, 5s));
  EXPECT_EQ(log.count("TooOld"), 0u);
}

TEST_F(TunnelTest, RepliesFailingTheTimeTestAfterAClockStepRedoTheHandshake) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  tools::TestRelay& egress = client->egress_route() == Route::A ? relays.a() : relays.b();
  tools::RelayFaults stepped;
  // The egress relay's clock jumps ahead after the calibration: its replies now lead the client's estimate
  // by more than the 2 s the replay window allows, while it still accepts the client's packets (age < 5 s).
  stepped.clock_offset_us = 3'500'000;
  egress.set_faults(stepped);
  // One reply comes back for each text, so this sends just enough to bring the stale replies up to
  // the threshold.
  for (std::uint32_t i = 0; i < MultipathClient::kStaleRepliesAsSilence; ++i) {
    dispatch_text(kServer1, "stale " + std::to_string(i));
  }
  ASSERT_TRUE(tools::wait_until(
      [&] { return log.count("Discarded TooOld incoming response packet") >= MultipathClient::kStaleRepliesAsSilence; },
      5s));
  EXPECT_EQ(interceptor->injected_count(), 0u);
  // Heartbeat replies keep coming, yet the relays now count as silent: past the silence limit the
  // keepalive redoes the handshake, which calibrates the clock again.
  clock->advance(6s);
  ASSERT_TRUE(tools::wait_until([&] { return log.count("Relay session re-established") == 1; }, 10s));
  EXPECT_GE(log.count("Relay silent for "), 1u);
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  dispatch_text(kServer1, "after");
  // None of the stale replies was injected, so this is the first one. It passes because the new
  // handshake has taken the 3.5 s step into the calibrated offset.
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"retfa"}));
}

TEST_F(TunnelTest, DispatchOnThePrimaryRouteAndTheReplyComesBack) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));  // one route after the first tick
  const Route primary = client->primary_route();
  dispatch_text(kServer1, "hello");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"olleh"}));
  // The reply is injected under the game server's address, not that of the relay that delivered
  // it.
  EXPECT_EQ(interceptor->injected()[0].from, kServer1);
  // The routes are compared with the primary read before the dispatch. The other relay must have
  // seen the text neither directly nor in a forward frame.
  tools::TestRelay& carrier = primary == Route::A ? relays.a() : relays.b();
  tools::TestRelay& other = primary == Route::A ? relays.b() : relays.a();
  EXPECT_EQ(count_kind(carrier.received(), PacketKind::Data, false), 1u);
  EXPECT_EQ(
      count_kind(other.received(), PacketKind::Data, false) + count_kind(other.received(), PacketKind::Data, true), 0u);
}

TEST_F(TunnelTest, DuplicatedDispatchUsesAForwardFrameAndTheReplyIsInjectedOnce) {
  start_tunnel(RedundancyMode::Always);
  const Route egress = client->egress_route();
  tools::TestRelay& non_egress = egress == Route::A ? relays.b() : relays.a();
  dispatch_text(kServer1, "both");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  // The reply may come back by way of the egress relay before the second copy has reached the
  // other one, so that copy is waited for separately.
  ASSERT_TRUE(tools::wait_until([&] { return count_kind(non_egress.received(), PacketKind::Data, true) == 1; }, 5s));
  // A second injection that should not happen gives nothing to wait for, so the test leaves a late
  // copy time to show up before it compares.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"htob"}));
  EXPECT_EQ(count_kind(non_egress.received(), PacketKind::Data, true), 1u);
  EXPECT_EQ(count_kind(non_egress.received(), PacketKind::Data, false), 0u);
}

TEST_F(TunnelTest, SecondDestinationIsAnnouncedToBothRelaysAndAnsweredOnItsSession) {
  start_tunnel(RedundancyMode::Always);
  dispatch_text(kServer1, "first");
  dispatch_text(kServer2, "second");
  ASSERT_TRUE(interceptor->wait_for_injected(2, 5s));
  const auto injected = interceptor->injected();
  // Each reply has to carry the address of the server its text was sent to. A mix-up of the two
  // sessions would show here as kServer1.
  EXPECT_EQ(injected[1].from, kServer2);
  EXPECT_EQ(std::string(injected[1].payload.begin(), injected[1].payload.end()), "dnoces");
  std::size_t announcements = 0;
  for (tools::TestRelay* relay : {&relays.a(), &relays.b()}) {
    for (const auto& packet : relay->received()) {
      if (packet.kind == PacketKind::SecondaryAnnounce) {
        ++announcements;
        // The announcement travels under the main session's id, since the relay cannot know the
        // new one before it has read the message.
        EXPECT_EQ(packet.session_id, test::kSessionId);
        EXPECT_TRUE(packet.authenticated);
      }
    }
  }
  EXPECT_EQ(announcements, 2u);  // one per route, the non-egress one inside a forward frame
}

TEST_F(TunnelTest, LostRepliesAreRebuiltFromTheRelaysParity) {
  start_tunnel(RedundancyMode::Fec);
  // Parity on both sides once the policy has ticked and a heartbeat has told the relays.
  ASSERT_TRUE(tools::wait_until([&] { return client->fec_on(); }, 5s));
  const Route primary = client->primary_route();
  tools::TestRelay& carrier = primary == Route::A ? relays.a() : relays.b();
  // A heartbeat with the single payload byte 1 is taken as the sign that the relay knows parity is
  // on. Texts sent earlier could be answered without parity, and a dropped reply could then not be
  // rebuilt.
  ASSERT_TRUE(tools::wait_until(
      [&] {
        // The local copy keeps begin and end on the same vector while the relay goes on receiving.
        const auto received = carrier.received();
        return std::any_of(received.begin(), received.end(), [](const auto& p) {
          return p.kind == PacketKind::Heartbeat && p.payload == std::vector<std::uint8_t>{1};
        });
      },
      5s));
  tools::RelayFaults lossy;
  lossy.drop_every_nth_reply = 4;
  carrier.set_faults(lossy);
  const std::size_t base = carrier.counters().data_replies;
  // Starting from a multiple of four, the fourth and the eighth of the coming replies are the ones
  // dropped, which gives the two rebuilt packets expected at the end.
  ASSERT_EQ(base % 4, 0u);
  for (int i = 0; i < 8; ++i) {
    dispatch_text(kServer1, "game packet " + std::to_string(i));
  }
  ASSERT_TRUE(interceptor->wait_for_injected(8, 5s));
  // A rebuilt reply can be injected after later ones that arrived normally, so both lists are
  // sorted and only the contents are compared.
  auto payloads = injected_payloads();
  std::sort(payloads.begin(), payloads.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back(reversed("game packet " + std::to_string(i)));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(payloads, expected);
  EXPECT_EQ(log.count("Rebuilt lost response packet seq="), 2u);
}

TEST_F(TunnelTest, DuplicatedRepliesArePassedOnce) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  tools::RelayFaults doubled;
  doubled.duplicate_replies = true;
  // Both relays double their replies, so the test does not depend on which of them became egress.
  relays.a().set_faults(doubled);
  relays.b().set_faults(doubled);
  for (int i = 0; i < 5; ++i) {
    dispatch_text(kServer1, "twice " + std::to_string(i));
  }
  ASSERT_TRUE(interceptor->wait_for_injected(5, 5s));
  // Five discards mean that the second copy of each reply has been handled, so the injected count
  // read next is final.
  ASSERT_TRUE(tools::wait_until([&] { return log.count("Discarded Duplicate incoming response packet") >= 5; }, 5s));
  EXPECT_EQ(interceptor->injected_count(), 5u);
}

TEST_F(TunnelTest, ReplaysForgeriesAndStrangersAreRejected) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  tools::TestRelay& egress = client->egress_route() == Route::A ? relays.a() : relays.b();
  dispatch_text(kServer1, "original");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  std::optional<tools::SentPacket> reply;
  // Heartbeat and handshake answers are skipped; the last data reply is kept as the template for
  // the packets below.
  for (const auto& sent : egress.sent()) {
    if (sent.kind == PacketKind::Data) {
      reply = sent;
    }
  }
  ASSERT_TRUE(reply.has_value());

  // An unchanged copy: its time and tag still hold, so its sequence number alone gives it away as
  // a duplicate.
  egress.resend(*reply);
  tools::Resend too_old;
  too_old.timestamp_shift_us = -6'000'000;
  // A fresh sequence number gets the packet past the duplicate test, so the six-second age is what
  // rejects it. It also makes its log line unique.
  too_old.seq = reply->seq + 1000;
  egress.resend(*reply, too_old);
  tools::Resend too_new;
  // Three seconds ahead exceeds the 2 s lead that is allowed. The client reports this under TooOld
  // as well, although the packet is too new.
  too_new.timestamp_shift_us = 3'000'000;
  too_new.seq = reply->seq + 1001;
  egress.resend(*reply, too_new);
  tools::Resend forged;
  forged.wrong_tag = true;
  forged.seq = reply->seq + 1002;
  egress.resend(*reply, forged);
  tools::Resend stranger;
  stranger.session_id = 4242;
  egress.resend(*reply, stranger);

  // The packet for the unknown session was sent last, so its log line serves as the mark that the
  // four before it have been dealt with.
  ASSERT_TRUE(tools::wait_until([&] { return log.count("Discarded packet for unknown session 4242") == 1; }, 5s));
  EXPECT_EQ(log.count_exact(kTarget, fmt::format("Discarded Duplicate incoming response packet seq={}", reply->seq)),
            1u);
  EXPECT_EQ(
      log.count_exact(kTarget, fmt::format("Discarded TooOld incoming response packet seq={}", reply->seq + 1000)), 1u);
  EXPECT_EQ(
      log.count_exact(kTarget, fmt::format("Discarded TooOld incoming response packet seq={}", reply->seq + 1001)), 1u);
  EXPECT_EQ(log.count("Discarded unauthenticated return packet: Authentication failed"), 1u);
  // Still just the original: none of the five resent packets got through.
  EXPECT_EQ(interceptor->injected_count(), 1u);
}

TEST_F(TunnelTest, PrimaryWithoutHeartbeatRepliesIsLeftForTheOtherRoute) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  const Route primary = client->primary_route();
  tools::RelayFaults deaf;
  deaf.drop_every_nth_heartbeat_reply = 1;  // only the heartbeats answered on the primary's own socket
  (primary == Route::A ? relays.a() : relays.b()).set_faults(deaf);
  // Data replies would still pass, so it is the missing heartbeat replies alone that take the
  // route down.
  ASSERT_TRUE(tools::wait_until([&] { return client->primary_route() != primary; }, 5s));
  EXPECT_EQ(log.count_exact("quorvantelis_client::policy",
                            fmt::format("Route {} is down: switching to route {}", primary, other_route(primary))),
            1u);
  const MultipathSnapshot snapshot = client->stats_snapshot();
  // Exactly one route may be down. The other keeps its heartbeat replies, which gives the policy
  // somewhere to switch to.
  EXPECT_EQ(snapshot.down_a, primary == Route::A);
  EXPECT_EQ(snapshot.down_b, primary == Route::B);
  // The game traffic follows: the reply now comes back on the other route.
  const std::uint64_t other_before = client->rx_count(other_route(primary));
  dispatch_text(kServer1, "moved");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  EXPECT_GT(client->rx_count(other_route(primary)), other_before);
}

TEST_F(TunnelTest, SilentEgressRelayTakesBothRoutesDownAndDuplicationStarts) {
  start_tunnel();
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  tools::RelayFaults silent;
  silent.silent = true;
  (client->egress_route() == Route::A ? relays.a() : relays.b()).set_faults(silent);
  ASSERT_TRUE(tools::wait_until([&] { return client->duplicating(); }, 5s));
  const MultipathSnapshot snapshot = client->stats_snapshot();
  // The other relay is healthy, but what it receives on its route is passed on to the egress
  // relay, so no answers come back there either. With no route up, the client sends on both.
  EXPECT_TRUE(snapshot.down_a);
  EXPECT_TRUE(snapshot.down_b);
  EXPECT_EQ(log.count("Redundancy on: sending on both routes (primary route "), 1u);
}

TEST_F(TunnelTest, SilenceLongerThanTheLimitRedoesTheHandshake) {
  start_tunnel();
  const proto::SecretKey first_key = client->current_session_key();
  tools::RelayFaults silent;
  silent.silent = true;
  relays.a().set_faults(silent);
  relays.b().set_faults(silent);
  std::this_thread::sleep_for(300ms);  // replies already on their way arrive first
  clock->advance(6s);                  // as if the relays had been silent for six seconds
  ASSERT_TRUE(tools::wait_until([&] { return log.count("Re-handshake failed: ") >= 1; }, 10s));
  EXPECT_EQ(log.count_exact(kTarget, "Re-handshake failed: Handshake timed out waiting for relay response"),
            log.count("Re-handshake failed: "));
  EXPECT_GE(log.count("Relay silent for 6."), 1u);
  EXPECT_TRUE(client->current_session_key() == first_key);

  // The relays come back while a re-handshake has attempts left, which then re-establishes the session.
  // Back between two re-handshakes, they would answer the next heartbeat, and whether its reply or the
  // silence test of that tick came first would decide whether any re-handshake followed.
  const auto inits_seen = [&] {
    std::set<std::vector<std::uint8_t>> inits;  // one per re-handshake, sent again in each of its attempts
    for (const auto& packet : relays.a().received()) {
      if (packet.kind == PacketKind::HandshakeInit) {
        inits.insert(packet.payload);
      }
    }
    return inits.size();
  };
  const std::size_t before = inits_seen();
  ASSERT_TRUE(tools::wait_until([&] { return inits_seen() > before; }, 10s));
  relays.a().set_faults({});
  relays.b().set_faults({});
  ASSERT_TRUE(tools::wait_until([&] { return log.count("Relay session re-established") == 1; }, 10s));
  EXPECT_FALSE(client->current_session_key() == first_key);
  // The new session carries traffic.
  ASSERT_TRUE(tools::wait_until([&] { return !client->duplicating(); }, 5s));
  dispatch_text(kServer1, "after rekey");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"yeker retfa"}));
}

// The egress relay dies mid-game. The other relay cannot pass the game's packets on to it either, so
// nothing comes back on any route until the silence rule redoes the handshake, which moves the egress to
// the relay that is left; the game's replies resume after that one handshake and go on once the dead relay
// is back.
TEST_F(TunnelTest, EgressRelayThatDiesMidGameIsReplacedAfterOneHandshake) {
  start_tunnel();
  const Route egress = client->egress_route();
  tools::TestRelay& dying = egress == Route::A ? relays.a() : relays.b();
  const Route other = other_route(egress);
  const std::string survivor = endpoint_text((other == Route::A ? relays.a() : relays.b()).endpoint());
  // The game: a datagram every 50 ms until the test ends.
  const std::jthread game([this](const std::stop_token& stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      dispatch_text(kServer1, "tick " + std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto replies_grow_by = [&](std::size_t more) {
    const std::size_t from = interceptor->injected_count();
    return tools::wait_until([&] { return interceptor->injected_count() >= from + more; }, 10s);
  };
  EXPECT_TRUE(replies_grow_by(5));

  dying.set_down(true);
  const auto down_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(tools::wait_until([&] { return log.count("Relay session re-established") == 1; }, 20s));
  const auto resumed_after = std::chrono::steady_clock::now() - down_at;
  EXPECT_TRUE(replies_grow_by(5)) << "no reply since the relay died";
  EXPECT_EQ(client->egress_route(), other);
  EXPECT_EQ(log.count_exact(kTarget,
                            "Egress relay changed to " + survivor + ": the game server will see a new source address"),
            1u);
  // Replies resumed after the silence limit and one handshake: the first re-handshake took over.
  EXPECT_EQ(log.count("Relay silent for "), 1u);
  EXPECT_EQ(log.count("Re-handshake failed"), 0u);
  EXPECT_GT(resumed_after, 5s);

  dying.set_down(false);
  const std::uint64_t back_before = client->rx_count(egress);
  EXPECT_TRUE(tools::wait_until([&] { return client->rx_count(egress) > back_before + 3; }, 10s))
      << "the route of the relay that came back stays silent";
  EXPECT_TRUE(replies_grow_by(5));
  EXPECT_EQ(client->egress_route(), other);
  EXPECT_EQ(log.count("Relay silent for "), 1u);
}

TEST_F(TunnelTest, MinuteWithoutGameTrafficRechecksTheEgress) {
  start_tunnel();
  clock->advance(61s);
  ASSERT_TRUE(tools::wait_until([&] { return log.count("No game traffic for 61") == 1; }, 5s));
  // The first handshake counts as one, so two means that the check ran a single handshake more.
  ASSERT_TRUE(tools::wait_until([&] { return relays.a().counters().handshakes == 2; }, 5s));
  // The jump makes the last relay reply look 61 seconds old too, yet it must be reported as
  // missing game traffic and not as a silent relay.
  EXPECT_EQ(log.count("Relay silent for"), 0u);
  EXPECT_EQ(log.count("Egress check failed"), 0u);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log.count("No game traffic for"), 1u);  // the next check is a minute away again
}

TEST_F(TunnelTest, StatisticsAgreeWithWhatWasSentLostAndReceived) {
  tools::RelayFaults lossy;
  // This affects the heartbeats answered on B's own socket, so route A must show no loss even if B
  // is the egress relay.
  lossy.drop_every_nth_heartbeat_reply = 2;
  relays.b().set_faults(lossy);
  start_tunnel(RedundancyMode::Always);
  for (int i = 0; i < 10; ++i) {
    dispatch_text(kServer1, "counted " + std::to_string(i));
  }
  ASSERT_TRUE(interceptor->wait_for_injected(10, 5s));
  // Enough heartbeats for the loss figure to count (it needs at least eight probes).
  ASSERT_TRUE(tools::wait_until([&] { return relays.b().counters().heartbeat_replies >= 12; }, 10s));
  // The keepalive has to be stopped and joined first. Each further heartbeat would take a new
  // sequence number and move the counters that are compared below.
  keepalive.abort();
  runtime.run(keepalive.join());

  // Counts a relay's packets the way the client's rx_count does: replies dropped on purpose never
  // arrive, and handshake responses are not included.
  const auto delivered = [](tools::TestRelay& relay) {
    const auto sent = relay.sent();
    return static_cast<std::uint64_t>(std::count_if(
        sent.begin(), sent.end(), [](const auto& p) { return !p.dropped && p.kind != PacketKind::HandshakeResponse; }));
  };
  // The last heartbeat took the last sequence number; once both relays have it and the client has counted
  // every reply they sent, nothing is in flight any more.
  const std::uint64_t last_heartbeat = client->take_seq() - 1;
  const auto has_last_heartbeat = [&](tools::TestRelay& relay) {
    const auto received = relay.received();
    return std::any_of(received.begin(), received.end(),
                       [&](const auto& p) { return p.kind == PacketKind::Heartbeat && p.seq == last_heartbeat; });
  };
  ASSERT_TRUE(tools::wait_until(
      [&] {
        return has_last_heartbeat(relays.a()) && has_last_heartbeat(relays.b()) &&
               client->rx_count(Route::A) == delivered(relays.a()) &&
               client->rx_count(Route::B) == delivered(relays.b());
      },
      5s));
  clock->advance(1100ms);  // unanswered probes are now older than a second and count as lost

  const MultipathSnapshot snapshot = client->stats_snapshot();
  EXPECT_EQ(snapshot.rx_count_a, delivered(relays.a()));
  EXPECT_EQ(snapshot.rx_count_b, delivered(relays.b()));
  EXPECT_EQ(snapshot.loss_a_permille, 0u);
  // Every second reply is missing, but an odd number of probes shifts the figure a little: 12 lost
  // of 25 give 480 per mille.
  EXPECT_GE(snapshot.loss_b_permille, 400u);
  EXPECT_LE(snapshot.loss_b_permille, 600u);
  EXPECT_GT(snapshot.rtt_a_us, 0u);
  EXPECT_TRUE(snapshot.duplicating);
  EXPECT_FALSE(snapshot.fec);
  EXPECT_EQ(snapshot.egress_is_b, client->egress_route() == Route::B);
}

TEST_F(TunnelTest, WallClockStepDoesNotStopTheReturnPath) {
  start_tunnel();
  dispatch_text(kServer1, "before");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  // The system clock jumps two hours ahead and later five hours back. If the estimate of the
  // relay's time followed it, the replies would fall far outside the replay window and be logged
  // as TooOld.
  clock->step_system(2h);
  dispatch_text(kServer1, "later");
  clock->step_system(-5h);
  dispatch_text(kServer1, "earlier");
  ASSERT_TRUE(interceptor->wait_for_injected(3, 5s));
  // Every keepalive tick tests for silence; a silence measured on the stepped clock would show at the
  // first tick after the step, so several ticks whose heartbeat replies the client took settle it.
  const std::uint64_t a_before = client->rx_count(Route::A);
  const std::uint64_t b_before = client->rx_count(Route::B);
  ASSERT_TRUE(tools::wait_until(
      [&] { return client->rx_count(Route::A) >= a_before + 6 && client->rx_count(Route::B) >= b_before + 6; }, 10s));
  EXPECT_EQ(log.count("Relay silent for"), 0u);
  EXPECT_EQ(log.count("TooOld"), 0u);
}

}  // namespace
}  // namespace qv::client

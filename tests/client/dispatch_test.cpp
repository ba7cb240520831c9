/*
 * Tests how a game packet leaves the client: on which route, under which session and key, and with
 * which extra packets. Each test publishes a decision, dispatches payloads and reads the raw
 * datagrams from two loopback peers standing for relays A and B. Those are decrypted with the main
 * key or a secondary key, depending on the session id in their header. Reading a peer also empties
 * it, so the counts cover only what was sent since the last read. The final test re-keys the
 * client while another thread keeps dispatching.
 */
#include "client/dispatch.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client/secondary_id.hpp"
#include "loopback_fixture.hpp"
#include "proto/fec.hpp"
#include "proto/handshake.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::PlainPeer;

const UdpEndpoint kServer1(asio::ip::make_address_v4("203.0.113.10"), 27015);
const UdpEndpoint kServer2(asio::ip::make_address_v4("203.0.113.20"), 27015);
// Same address as kServer2 with another port, to show that a session belongs to the address and
// port together.
const UdpEndpoint kServer2OtherPort(asio::ip::make_address_v4("203.0.113.20"), 27016);

std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
  // The bytes are widened before shifting, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. The span must hold at least four bytes.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint(), clock);
    ASSERT_TRUE(client);
  }

  // Returns the packet's sequence number, or 0 after a failure; numbering starts at 1, so the two
  // cannot be confused.
  std::uint64_t dispatch(const std::optional<UdpEndpoint>& to, std::string_view payload) {
    const auto bytes = test::bytes_of(payload);
    auto seq = dispatch_packet(*client, to, bytes);
    EXPECT_TRUE(seq.has_value());
    return seq ? *seq : 0;
  }

  proto::SecretKey main_key() const { return client->current_session_key(); }
  // Derives the expected key from the main key and the destination, without asking the client's
  // own table, so the two can be compared.
  proto::SecretKey secondary_key_of(const UdpEndpoint& destination) const {
    return proto::derive_secondary_key(main_key().bytes(), secondary_id(test::kSessionId, destination));
  }

  // Every datagram a peer got, opened with the key that fits its session id.
  std::vector<test::Received> received_by(PlainPeer& relay) {
    std::vector<test::Received> all;
    for (const auto& datagram : relay.receive_all()) {
      // A forward frame is an ordinary packet with "QF" in front, whereas a plain packet starts
      // with "QV". The session id sits 4 bytes into the header, so at byte 4 or byte 6 of the
      // datagram.
      const std::size_t header_at = datagram[0] == 'Q' && datagram[1] == 'F' ? 2 : 0;
      const std::uint32_t session = read_be32(std::span(datagram).subspan(header_at + 4, 4));
      // Keys are looked up when the datagram is read, not when it was sent, so a test must read
      // its peers before it changes the session key. A session id other than the main one must
      // already be registered with the client.
      const proto::SecretKey key = session == test::kSessionId ? main_key() : *client->secondary_key(session);
      auto received = test::open_received(datagram, key);
      EXPECT_TRUE(received.has_value());
      if (received) {
        all.push_back(std::move(*received));
      }
    }
    return all;
  }

  // Declared before the client, which is built on its executor, so that the client is destroyed
  // first.
  test::Runtime runtime;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  PlainPeer relay_a;
  PlainPeer relay_b;
  std::shared_ptr<MultipathClient> client;
};

TEST_F(DispatchTest, FirstDestinationGoesOnTheMainSessionOfThePrimaryRoute) {
  // The second value turns on duplicating over both routes and the third turns on parity; with
  // both off, data goes to the primary route alone.
  client->publish_decision({Route::A, false, false});
  EXPECT_EQ(dispatch(kServer1, "first"), 1u);
  EXPECT_EQ(dispatch(kServer1, "second"), 2u);

  const auto on_a = received_by(relay_a);
  ASSERT_EQ(on_a.size(), 2u);
  for (std::size_t i = 0; i < on_a.size(); ++i) {
    EXPECT_FALSE(on_a[i].forwarded);
    EXPECT_EQ(on_a[i].header.flags, proto::FLAG_DATA);
    EXPECT_EQ(on_a[i].header.session_id, test::kSessionId);
    EXPECT_EQ(on_a[i].header.seq, i + 1);
    EXPECT_EQ(on_a[i].header.addr, (proto::Ipv4Endpoint{{203, 0, 113, 10}, 27015}));
  }
  EXPECT_EQ(on_a[0].payload, test::bytes_of("first"));
  EXPECT_TRUE(received_by(relay_b).empty());
}

TEST_F(DispatchTest, OtherDestinationsAreAnnouncedThreeTimesThenEveryTenSeconds) {
  client->publish_decision({Route::A, false, false});
  dispatch(kServer1, "default");
  // Discards the packet for the default destination so that the counts in the loop start from
  // zero.
  received_by(relay_a);
  const std::uint32_t id = secondary_id(test::kSessionId, kServer2);

  for (int i = 0; i < 3; ++i) {
    const std::uint64_t seq = dispatch(kServer2, "to s2");
    const auto on_a = received_by(relay_a);
    ASSERT_EQ(on_a.size(), 2u);
    // On the wire the announcement comes first, numbered after the data packet it introduces.
    EXPECT_EQ(on_a[0].header.flags, proto::FLAG_SECONDARY_ANNOUNCE);
    EXPECT_EQ(on_a[0].header.session_id, test::kSessionId);
    // If the data packet has number 2, its announcement has 3, although it is sent first.
    EXPECT_EQ(on_a[0].header.seq, seq + 1);
    EXPECT_EQ(read_be32(on_a[0].payload), id);
    EXPECT_EQ(on_a[1].header.flags, proto::FLAG_DATA);
    EXPECT_EQ(on_a[1].header.session_id, id);
    EXPECT_EQ(on_a[1].header.seq, seq);
    // The relay that does not carry the packet still learns the session, through a forward frame.
    const auto on_b = received_by(relay_b);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_TRUE(on_b[0].forwarded);
    EXPECT_EQ(on_b[0].header.flags, proto::FLAG_SECONDARY_ANNOUNCE);
  }
  ASSERT_TRUE(client->secondary_key(id).has_value());
  EXPECT_TRUE(*client->secondary_key(id) == secondary_key_of(kServer2));

  // The fourth packet goes out alone, since the three opening announcements are used up.
  dispatch(kServer2, "quiet");
  EXPECT_EQ(received_by(relay_a).size(), 1u);
  // The clock has stood still since the third announcement, so this reaches 9.9 s. The next step
  // makes it exactly 10 s, which already counts as due.
  clock->advance(9900ms);
  dispatch(kServer2, "still quiet");
  EXPECT_EQ(received_by(relay_a).size(), 1u);
  clock->advance(100ms);
  dispatch(kServer2, "announced again");
  EXPECT_EQ(received_by(relay_a).size(), 2u);
  // Relay B was last read inside the loop, so a single datagram also proves that the two quiet
  // packets sent it nothing.
  EXPECT_EQ(received_by(relay_b).size(), 1u);
}

TEST_F(DispatchTest, DestinationsDifferingInPortGetTheirOwnSessions) {
  client->publish_decision({Route::A, false, false});
  dispatch(kServer1, "default");
  dispatch(kServer2, "a");
  dispatch(kServer2OtherPort, "b");
  const auto on_a = received_by(relay_a);
  // One packet for the default destination, then an announcement and a data packet for each of the
  // other two: data at 0, 2 and 4, announcements at 1 and 3.
  ASSERT_EQ(on_a.size(), 5u);
  EXPECT_EQ(on_a[2].header.session_id, secondary_id(test::kSessionId, kServer2));
  EXPECT_EQ(on_a[4].header.session_id, secondary_id(test::kSessionId, kServer2OtherPort));
  EXPECT_NE(on_a[2].header.session_id, on_a[4].header.session_id);
  EXPECT_EQ(on_a[3].header.flags, proto::FLAG_SECONDARY_ANNOUNCE);
}

TEST_F(DispatchTest, ParityFollowsEveryFourthPacketOnThePrimaryOnly) {
  client->publish_decision({Route::A, false, true});
  for (const char* payload : {"one", "two", "three", "four"}) {
    dispatch(kServer1, payload);
  }
  const auto on_a = received_by(relay_a);
  ASSERT_EQ(on_a.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(on_a[i].header.flags, proto::FLAG_DATA);
  }
  const test::Received& parity = on_a[4];
  EXPECT_EQ(parity.header.flags, proto::FLAG_PARITY);
  // Parity takes a number from the same sequence as the data, so the next packet after it would
  // not be 5.
  EXPECT_EQ(parity.header.seq, 5u);
  // The destination is left zero in a parity packet; its payload lists the packets it covers.
  EXPECT_EQ(parity.header.addr, proto::Ipv4Endpoint{});
  const auto members = proto::parse_parity_seqs(parity.payload);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(members->view().begin(), members->view().end()),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(received_by(relay_b).empty());
}

TEST_F(DispatchTest, DuplicatingSendsBothRoutesWithoutParityAndResetsTheGroup) {
  client->publish_decision({Route::A, true, true});
  for (int i = 0; i < 4; ++i) {
    dispatch(kServer1, "dup");
  }
  const auto on_a = received_by(relay_a);
  const auto on_b = received_by(relay_b);
  ASSERT_EQ(on_a.size(), 4u);
  ASSERT_EQ(on_b.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(on_a[i].forwarded);
    // Both copies share one sequence number, and only the one sent to the relay without egress is
    // wrapped as a forward frame.
    EXPECT_TRUE(on_b[i].forwarded);  // B is not the egress relay
    EXPECT_EQ(on_b[i].header.seq, on_a[i].header.seq);
  }

  client->publish_decision({Route::A, false, true});
  dispatch(kServer1, "x");  // seq 5, opens a fresh group
  client->publish_decision({Route::A, true, true});
  dispatch(kServer1, "dup again");  // seq 6 resets that group
  client->publish_decision({Route::A, false, true});
  for (int i = 0; i < 4; ++i) {
    dispatch(kServer1, "y");  // seq 7 to 10
  }
  const auto after = received_by(relay_a);
  // Packets 5 to 10 and one parity packet make seven. Without the reset the group would be 5, 7,
  // 8, 9 and the total would still be seven, so the member list below is what proves the reset.
  ASSERT_EQ(after.size(), 7u);
  const auto members = proto::parse_parity_seqs(after.back().payload);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(members->view().begin(), members->view().end()),
            (std::vector<std::uint64_t>{7, 8, 9, 10}));
}

TEST_F(DispatchTest, ForwardFramesGoToTheRelayThatIsNotEgress) {
  client->set_egress_route(Route::B);
  client->publish_decision({Route::B, true, false});
  dispatch(kServer1, "p");
  // Read raw, without decrypting, because the comparison is between the bytes on the wire.
  const auto on_a = relay_a.receive_all();
  const auto on_b = relay_b.receive_all();
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_b.size(), 1u);
  // The frame to A is the packet sent to B with two bytes in front; the rest must be identical, so
  // the packet is not encrypted a second time for the other route.
  EXPECT_EQ(on_a[0].size(), on_b[0].size() + 2);
  EXPECT_EQ(on_a[0][0], 'Q');
  EXPECT_EQ(on_a[0][1], 'F');
  EXPECT_TRUE(std::equal(on_b[0].begin(), on_b[0].end(), on_a[0].begin() + 2));
}

TEST(DispatchSameRelay, NoForwardFramesWhenBothRoutesNameOneRelay) {
  test::Runtime runtime;
  PlainPeer relay;
  auto client = test::make_client(runtime.executor(), relay.endpoint(), relay.endpoint());
  ASSERT_TRUE(client);
  const auto payload = test::bytes_of("same");
  ASSERT_TRUE(dispatch_packet(*client, kServer1, payload).has_value());  // duplicating from the start
  const auto got = relay.receive_all();
  ASSERT_EQ(got.size(), 2u);
  // Both copies reach the same relay unwrapped and byte for byte equal, as there is no second
  // relay to forward to.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0][0], 'Q');
  EXPECT_EQ(got[0][1], 'V');
}

TEST_F(DispatchTest, OversizedPayloadFailsBeforeAnythingIsSent) {
  // The largest payload must pass, which fixes the limit from both sides together with the one
  // that is a byte longer.
  const std::vector<std::uint8_t> largest(proto::MAX_PAYLOAD, 0xAB);
  ASSERT_TRUE(dispatch_packet(*client, kServer1, largest).has_value());
  // Clears both peers, so that the empty reads at the end speak only of the oversized packet.
  relay_a.receive_all();
  relay_b.receive_all();

  const std::vector<std::uint8_t> payload(proto::MAX_PAYLOAD + 1, 0xAB);
  auto result = dispatch_packet(*client, kServer1, payload);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Protocol error: Packet buffer too large: exceeds 1500 bytes, got 1501");
  EXPECT_TRUE(relay_a.receive_all().empty());
  EXPECT_TRUE(relay_b.receive_all().empty());
}

TEST(DispatchSendFailure, FailedRouteIsLoggedOnceAndTheOtherStillCarries) {
  LogCapture log;
  test::Runtime runtime;
  PlainPeer relay_a;
  // Port 0 cannot be sent to, so every send on route B fails without leaving the host.
  auto client = test::make_client(runtime.executor(), relay_a.endpoint(), test::loopback(0));
  ASSERT_TRUE(client);
  const auto payload = test::bytes_of("carried");
  auto seq = dispatch_packet(*client, kServer1, payload);
  // One working route is enough for success; the failure on B shows up in the log, not in the
  // result.
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, 1u);
  for (int i = 0; i < 50; ++i) {
    (void)dispatch_packet(*client, kServer1, payload);
  }
  // The first packet and the 50 from the loop, none lost because of the failing route.
  EXPECT_EQ(relay_a.receive_all().size(), 51u);
  // Repeated on every packet, the failure is still logged only once a second.
  const auto failures = log.matching("Failed to dispatch on Route B: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(" (os error "), std::string::npos) << failures[0];
  EXPECT_EQ(log.count("Failed to dispatch on Route A"), 0u);
}

TEST_F(DispatchTest, RekeyingWhileDispatchingNeverLeavesASecondaryOnAnOldKey) {
  client->publish_decision({Route::A, false, false});
  // Takes the main session, so that all 16 destinations below become secondary sessions.
  dispatch(kServer1, "default");
  std::vector<UdpEndpoint> destinations;
  for (std::uint16_t port = 1; port <= 16; ++port) {
    destinations.emplace_back(asio::ip::make_address_v4("203.0.113.30"), port);
  }
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    const auto payload = test::bytes_of("race");
    while (!stop.load()) {
      for (const auto& destination : destinations) {
        (void)dispatch_packet(*client, destination, payload);
      }
    }
  });
  // Every secondary session must be keyed from the installed key, checked after each re-key while
  // dispatch keeps running.
  int stale = 0;
  for (int round = 0; round < 400; ++round) {
    // The key seed runs from 2 to 201 and then starts again, so it fits a byte and each round
    // installs a key different from the one before.
    client->install_session_key(test::test_key(static_cast<std::uint8_t>(2 + round % 200)));
    // Gives the other thread time to send under the new key before the state is examined.
    std::this_thread::sleep_for(200us);
    // Only this thread installs keys, so the value cannot change before the comparison below.
    const proto::SecretKey installed = client->current_session_key();
    client->egress_state.with([&](EgressState& state) {
      for (const auto& [destination, session] : state.secondaries) {
        const auto expected = proto::derive_secondary_key(installed.bytes(), session.id);
        const auto registered = client->secondary_key(session.id);
        // A secondary key is held in two places, the destination's session and the client's table
        // by id. Both must match the installed key, or packets would be sealed with one key and
        // looked up under another.
        if (!(session.key == expected) || !registered || !(*registered == expected)) {
          // Counted instead of asserted, because leaving the test early would destroy the running
          // thread before it is joined, which ends the whole program.
          ++stale;
        }
      }
    });
  }
  stop = true;
  pump.join();
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace qv::client

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "proto/byte_order.hpp"
#include "proto/fec.hpp"
#include "relay_test_client.hpp"

namespace qv::tools {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::Bytes;
using testing::bytes_of;
using testing::kGameServer;
using testing::TestClient;

// The pair answers data with the payload's bytes in reverse order, which tells a real answer from
// a plain echo for the payloads used here. The argument is a copy, so the caller's payload stays
// as it was.
Bytes reversed(Bytes bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

class RelayProtocolTest : public ::testing::Test {
 protected:
  // Handshake with relay A, the egress relay of these tests.
  void SetUp() override {
    auto done = client.handshake(pair.public_key(), pair.a().endpoint());
    ASSERT_TRUE(done.has_value());
    handshake = std::move(*done);
  }

  // The next datagram, opened with `key`; fails the test when none comes or it does not open.
  proto::OpenedPacket next_reply(const proto::SecretKey& key, Bytes& storage, udp::endpoint* from = nullptr) {
    auto received = client.receive();
    // ASSERT cannot be used in a function that returns a value, hence EXPECT followed by a check
    // and an empty packet.
    EXPECT_TRUE(received.has_value());
    if (!received) {
      return {};
    }
    // Moved into the caller's storage before it is opened, so that an opened packet referring to
    // the datagram's bytes stays usable after the return. Callers must keep the storage alive as
    // long as they read the packet.
    storage = std::move(received->first);
    if (from) {
      *from = received->second;
    }
    auto opened = proto::open_packet(key.bytes(), storage);
    EXPECT_TRUE(opened.has_value());
    return opened.has_value() ? *opened : proto::OpenedPacket{};
  }

  TestRelayPair pair;
  TestClient client;
  TestClient::Handshake handshake;
};

TEST_F(RelayProtocolTest, HandshakeGivesEachRelayItsOwnKeyAndRepeatsTheCachedResponse) {
  auto with_b = client.handshake(pair.public_key(), pair.b().endpoint());
  ASSERT_TRUE(with_b.has_value());
  EXPECT_FALSE(with_b->key == handshake.key);

  client.send(handshake.init, pair.a().endpoint());  // a retried attempt of the same handshake
  auto again = client.receive();
  ASSERT_TRUE(again.has_value());
  // The response must match byte for byte, and the counters below show that no second handshake
  // was made for it. B's handshake is counted at B, so A stays at one.
  EXPECT_EQ(again->first, handshake.response);
  EXPECT_EQ(pair.a().counters().handshakes, 1u);
  EXPECT_EQ(pair.a().counters().cached_handshakes, 1u);

  // One flipped bit makes this a different init, which must be refused and not answered from the
  // cache.
  Bytes forged = handshake.init;
  forged[40] ^= 0x01;  // inside the tag
  client.send(forged, pair.a().endpoint());
  EXPECT_TRUE(client.nothing_within(50ms));
  EXPECT_EQ(pair.a().counters().invalid, 1u);
}

TEST_F(RelayProtocolTest, DataIsAnsweredReversedAsTheGameServerAndOnlyOnce) {
  const Bytes payload = bytes_of("hello game");
  const Bytes request = client.seal(handshake.key, client.session_id(), proto::FLAG_DATA, payload, kGameServer);
  client.send(request, pair.a().endpoint());

  Bytes storage;
  udp::endpoint from;
  const auto reply = next_reply(handshake.key, storage, &from);
  EXPECT_EQ(from, pair.a().endpoint());
  EXPECT_EQ(reply.header.flags, proto::FLAG_DATA);
  EXPECT_EQ(reply.header.session_id, client.session_id());
  EXPECT_EQ(reply.header.addr, kGameServer);
  EXPECT_EQ(Bytes(reply.payload.begin(), reply.payload.end()), reversed(payload));

  client.send(request, pair.a().endpoint());  // the same packet again, as when it is duplicated
  EXPECT_TRUE(client.nothing_within(50ms));
  // Silence alone could also mean a lost packet; the counter proves that the relay saw the copy
  // and refused it.
  EXPECT_EQ(pair.a().counters().duplicates, 1u);
  for (const auto& sent : pair.a().sent()) {
    EXPECT_EQ(sent.to, client.endpoint());  // the game endpoint itself never hears from the relay
  }
}

TEST_F(RelayProtocolTest, EveryHeartbeatCopyIsAnsweredWithItsSequenceNumber) {
  const std::array<std::uint8_t, 1> fec_off{0};
  const Bytes heartbeat = client.seal(handshake.key, client.session_id(), proto::FLAG_HEARTBEAT, fec_off);
  // Sealing has already moved the counter on: the heartbeat took 1, next_seq() now gives 2, and 2
  // - 1 is the number the reply must carry.
  const std::uint64_t seq = client.next_seq() - 1;
  client.send(heartbeat, pair.a().endpoint());
  client.send(TestClient::forward_frame(heartbeat), pair.b().endpoint());  // the copy for the other route

  std::vector<udp::endpoint> senders;
  for (int i = 0; i < 2; ++i) {
    Bytes storage;
    udp::endpoint from;
    const auto reply = next_reply(handshake.key, storage, &from);
    senders.push_back(from);
    EXPECT_EQ(reply.header.flags, proto::FLAG_HEARTBEAT);
    ASSERT_EQ(reply.payload.size(), 16u);
    // The second half of the 16-byte payload holds the heartbeat's number in big-endian order.
    EXPECT_EQ(proto::be::load<std::uint64_t>(reply.payload.data() + 8), seq);
  }
  std::sort(senders.begin(), senders.end());
  auto expected = std::vector<udp::endpoint>{pair.a().endpoint(), pair.b().endpoint()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(senders, expected);  // each copy answered on the route it came in on
}

TEST_F(RelayProtocolTest, ForwardFrameIsHandledByTheEgressAndAnsweredThroughTheFramingRelay) {
  const Bytes payload = bytes_of("via b");
  const Bytes request = client.seal(handshake.key, client.session_id(), proto::FLAG_DATA, payload, kGameServer);
  // The client has done no handshake with B. The frame carries a packet of A's session, so the
  // reply must leave from B's socket and yet open with A's key.
  client.send(TestClient::forward_frame(request), pair.b().endpoint());

  Bytes storage;
  udp::endpoint from;
  const auto reply = next_reply(handshake.key, storage, &from);  // sealed with relay A's session key
  EXPECT_EQ(from, pair.b().endpoint());
  EXPECT_EQ(Bytes(reply.payload.begin(), reply.payload.end()), reversed(payload));

  const auto at_b = pair.b().received();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_TRUE(at_b[0].forwarded);
  EXPECT_TRUE(at_b[0].authenticated);
  EXPECT_EQ(at_b[0].kind, PacketKind::Data);
  EXPECT_EQ(at_b[0].payload, payload);
  EXPECT_EQ(pair.b().counters().forward_frames, 1u);
  EXPECT_EQ(pair.a().received().size(), 1u);  // only the handshake init reached A itself
}

TEST_F(RelayProtocolTest, AnnouncedSecondarySessionIsAnsweredInItsOwnKey) {
  // The mask keeps the top bit clear. It is already clear in this value, so the identifier stays
  // 0x0BADCAFE and is announced as the bytes 0B AD CA FE.
  constexpr std::uint32_t kSecondary = 0x0BADCAFE & 0x7FFFFFFF;
  std::array<std::uint8_t, 4> id{};
  proto::be::store(id.data(), kSecondary);
  client.send(client.seal(handshake.key, client.session_id(), proto::FLAG_SECONDARY_ANNOUNCE, id), pair.a().endpoint());

  // Both sides derive this key from the primary key and the identifier, so the second session
  // needs no handshake, only the announcement sent before its first packet.
  const auto secondary_key = proto::derive_secondary_key(handshake.key.bytes(), kSecondary);
  // Differs from kGameServer, so the address check below shows that the reply takes its address
  // from the request.
  const proto::Ipv4Endpoint other_server{{203, 0, 113, 9}, 27015};
  const Bytes payload = bytes_of("second server");
  client.send(client.seal(secondary_key, kSecondary, proto::FLAG_DATA, payload, other_server), pair.a().endpoint());

  Bytes storage;
  const auto reply = next_reply(secondary_key, storage);
  EXPECT_EQ(reply.header.session_id, kSecondary);
  EXPECT_EQ(reply.header.addr, other_server);
  EXPECT_EQ(Bytes(reply.payload.begin(), reply.payload.end()), reversed(payload));
}

TEST_F(RelayProtocolTest, ClientParityRepairsALostClientPacket) {
  proto::FecEncoder encoder;
  const std::array<Bytes, 4> payloads{bytes_of("one"), bytes_of("two!"), bytes_of("three"), bytes_of("four..")};
  std::optional<Bytes> parity;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Read before sealing, because seal() uses up the number. The encoder must be given the same
    // number, address and payload as the packet, or the rebuilt packet would not match the lost
    // one.
    const std::uint64_t seq = client.next_seq();
    const Bytes packet = client.seal(handshake.key, client.session_id(), proto::FLAG_DATA, payloads[i], kGameServer);
    if (auto made = encoder.push(seq, proto::destination_addr6(kGameServer), payloads[i])) {
      parity = Bytes(made->begin(), made->end());
    }
    // The lost packet is still sealed and pushed to the encoder, so the parity covers it: numbers
    // 1, 3 and 4 arrive, 2 does not, and the parity packet itself takes 5.
    if (i != 1) {
      client.send(packet, pair.a().endpoint());  // the second one is lost on the way
    }
  }
  ASSERT_TRUE(parity.has_value());
  client.send(client.seal(handshake.key, client.session_id(), proto::FLAG_PARITY, *parity), pair.a().endpoint());

  std::vector<Bytes> answered;
  // Three answers to the packets that arrived and one to the rebuilt packet. Their order is not
  // assumed, so the repaired payload is searched for afterwards.
  for (int i = 0; i < 4; ++i) {
    Bytes storage;
    const auto reply = next_reply(handshake.key, storage);
    EXPECT_EQ(reply.header.addr, kGameServer);
    answered.emplace_back(reply.payload.begin(), reply.payload.end());
  }
  EXPECT_NE(std::find(answered.begin(), answered.end(), reversed(payloads[1])), answered.end());
  EXPECT_EQ(pair.a().counters().rebuilt, 1u);
}

TEST_F(RelayProtocolTest, RepliesCarryParityWhileTheClientAsksForFec) {
  const std::array<std::uint8_t, 1> fec_on{1};
  // A heartbeat payload of 1 asks for parity on replies, where the 0 in the heartbeat test leaves
  // it off. Its reply is read before the fault is set, so only data replies count towards the
  // fourth.
  client.send(client.seal(handshake.key, client.session_id(), proto::FLAG_HEARTBEAT, fec_on), pair.a().endpoint());
  Bytes heartbeat_reply;
  next_reply(handshake.key, heartbeat_reply);
  pair.a().set_faults(RelayFaults{.drop_every_nth_reply = 4});  // the fourth reply never leaves

  proto::FecDecoder decoder;
  const std::array<Bytes, 4> payloads{bytes_of("a1"), bytes_of("b22"), bytes_of("c333"), bytes_of("d4444")};
  for (const auto& payload : payloads) {
    client.send(client.seal(handshake.key, client.session_id(), proto::FLAG_DATA, payload, kGameServer),
                pair.a().endpoint());
  }
  std::optional<proto::RebuiltPacket> rebuilt;
  Bytes rebuilt_payload;
  for (int i = 0; i < 4; ++i) {  // three replies and one parity
    Bytes storage;
    const auto packet = next_reply(handshake.key, storage);
    // Either call can complete the group, depending on whether the parity or a data reply comes
    // last, so the result of both is looked at.
    if (packet.header.flags == proto::FLAG_PARITY) {
      rebuilt = decoder.on_parity(packet.payload);
    } else {
      rebuilt = decoder.on_data(packet.header.seq, proto::destination_addr6(packet.header.addr), packet.payload);
    }
    // Copied at once, because the next pass overwrites the optional and may leave it empty.
    if (rebuilt) {
      rebuilt_payload.assign(rebuilt->payload.begin(), rebuilt->payload.end());
    }
  }
  EXPECT_EQ(rebuilt_payload, reversed(payloads[3]));
  EXPECT_EQ(pair.a().counters().parity_sent, 1u);
}

// A client that sends every packet on both routes gets every reply on both routes, once the pair has
// seen a copy arrive twice; before that, and for a client on one route, a reply goes only one way.
TEST(RelayMirrorTest, RepliesGoOutOnBothRoutesWhileTheClientDuplicates) {
  TestRelayPair::Options options;
  options.mirror_replies = true;
  TestRelayPair pair(options);
  TestClient client;
  auto handshake = client.handshake(pair.public_key(), pair.a().endpoint());
  ASSERT_TRUE(handshake.has_value());
  const auto request = [&](std::string_view text) {
    return client.seal(handshake->key, client.session_id(), proto::FLAG_DATA, bytes_of(text), kGameServer);
  };
  const auto senders_of_next_replies = [&](std::size_t count) {
    std::vector<std::pair<udp::endpoint, std::uint64_t>> senders;
    for (std::size_t i = 0; i < count; ++i) {
      auto received = client.receive();
      if (!received) {
        ADD_FAILURE() << "reply " << i << " missing";
        break;
      }
      auto opened = proto::open_packet(handshake->key.bytes(), received->first);
      EXPECT_TRUE(opened.has_value());
      senders.emplace_back(received->second, opened ? opened->header.seq : 0);
    }
    EXPECT_TRUE(client.nothing_within(50ms));
    return senders;
  };

  client.send(request("one route"), pair.a().endpoint());
  EXPECT_EQ(senders_of_next_replies(1).front().first, pair.a().endpoint());

  const Bytes first_copy = request("both routes");
  client.send(first_copy, pair.a().endpoint());
  EXPECT_EQ(senders_of_next_replies(1).front().first, pair.a().endpoint());
  // Sent only after the answer, so which copy the pair takes first does not depend on the order in which
  // its two sockets are served; the late copy is refused as a duplicate, which tells the pair.
  client.send(TestClient::forward_frame(first_copy), pair.b().endpoint());
  EXPECT_TRUE(client.nothing_within(50ms));

  const Bytes next = request("both routes again");
  client.send(next, pair.a().endpoint());
  client.send(TestClient::forward_frame(next), pair.b().endpoint());
  const auto both = senders_of_next_replies(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].second, both[1].second);  // one reply, so the client keeps only the first copy
  EXPECT_EQ(std::set<udp::endpoint>({both[0].first, both[1].first}),
            std::set<udp::endpoint>({pair.a().endpoint(), pair.b().endpoint()}));

  // A silent relay sends nothing, not even the copies of the other relay's replies.
  pair.b().set_faults({.silent = true});
  const Bytes quiet = request("b is silent");
  client.send(quiet, pair.a().endpoint());
  client.send(TestClient::forward_frame(quiet), pair.b().endpoint());
  const auto only_a = senders_of_next_replies(1);
  ASSERT_EQ(only_a.size(), 1u);
  EXPECT_EQ(only_a[0].first, pair.a().endpoint());
}

}  // namespace
}  // namespace qv::tools

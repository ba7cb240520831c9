#include <gtest/gtest.h>

#include "relay_test_client.hpp"

namespace qv::tools {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::Bytes;
using testing::bytes_of;
using testing::kGameServer;
using testing::TestClient;

class RelayFaultsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps googletest from running the test body, so the bodies can use the
  // key unchecked.
  void SetUp() override {
    auto done = client.handshake(pair.public_key(), pair.a().endpoint());
    ASSERT_TRUE(done.has_value());
    key = done->key;
  }

  void send_data(std::string_view text) {
    client.send(client.seal(key, client.session_id(), proto::FLAG_DATA, bytes_of(text), kGameServer),
                pair.a().endpoint());
  }

  TestRelayPair pair;
  TestClient client;
  proto::SecretKey key;
};

TEST_F(RelayFaultsTest, SilentRelayRecordsButNeverAnswers) {
  pair.a().set_faults(RelayFaults{.silent = true});
  send_data("anyone?");
  client.send(client.seal(key, client.session_id(), proto::FLAG_HEARTBEAT, std::array<std::uint8_t, 1>{0}),
              pair.a().endpoint());
  EXPECT_TRUE(client.nothing_within(100ms));
  EXPECT_EQ(pair.a().received().size(), 3u);  // the init, the data and the heartbeat
}

// As a relay whose process stopped: nothing reaches it, neither from the client nor through the other
// relay, and when it is back on the same port it knows no session.
TEST_F(RelayFaultsTest, RelaySetDownServesNobodyAndComesBackWithoutSessions) {
  const Bytes request = client.seal(key, client.session_id(), proto::FLAG_DATA, bytes_of("via b"), kGameServer);
  client.send(TestClient::forward_frame(request), pair.b().endpoint());
  ASSERT_TRUE(client.receive().has_value()) << "B passes a frame on to A while A is up";

  pair.a().set_down(true);
  send_data("direct");
  client.send(TestClient::forward_frame(request), pair.b().endpoint());
  EXPECT_TRUE(client.nothing_within(200ms));
  EXPECT_EQ(pair.b().counters().forward_frames, 2u);
  EXPECT_EQ(pair.b().counters().data_replies, 1u);

  pair.a().set_down(false);
  send_data("after");
  EXPECT_TRUE(client.nothing_within(200ms));
  EXPECT_EQ(pair.a().counters().invalid, 1u);  // the old session is unknown now
  const auto again = client.handshake(pair.public_key(), pair.a().endpoint());
  ASSERT_TRUE(again.has_value());
  key = again->key;
  send_data("new session");
  EXPECT_TRUE(client.receive().has_value());
}

TEST_F(RelayFaultsTest, DroppedDuplicatedAndDelayedReplies) {
  pair.a().set_faults(RelayFaults{.drop_every_nth_reply = 2, .duplicate_replies = true});
  send_data("first");
  send_data("second");  // dropped
  send_data("third");
  int replies = 0;
  // Ends at the first 200 ms without a datagram, which also leaves the socket empty for the delay
  // check below.
  while (client.receive(200ms)) {
    ++replies;
  }
  EXPECT_EQ(replies, 4);  // two replies, each twice
  // A dropped reply is still recorded and a repeat adds no entry: index 0 is the handshake
  // response and 1 to 3 are the replies, so index 2 is the second reply.
  const auto sent = pair.a().sent();
  ASSERT_EQ(sent.size(), 4u);  // the handshake response and three replies
  EXPECT_TRUE(sent[2].dropped);

  pair.a().set_faults(RelayFaults{.delay = 150ms});
  const auto start = std::chrono::steady_clock::now();
  send_data("slow");
  ASSERT_TRUE(client.receive(5s).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(RelayFaultsTest, RequestsLostOnArrivalAreRecordedAndUnanswered) {
  pair.a().set_faults(RelayFaults{.drop_every_nth_request = 1});
  send_data("lost");
  EXPECT_TRUE(client.nothing_within(100ms));
  const auto received = pair.a().received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[1].lost);
}

TEST_F(RelayFaultsTest, SkewedClockShowsInTheRelaysTimestamps) {
  pair.a().set_faults(RelayFaults{.clock_offset_us = 3'000'000});
  send_data("when?");
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  const auto header = proto::parse_header(reply->first);
  ASSERT_TRUE(header.has_value());
  // The clock is read after the reply came, so the bound sits one second below the 3 s offset to
  // leave room for the round trip.
  EXPECT_GT(header->timestamp, testing::now_us() + 2'000'000);
}

TEST_F(RelayFaultsTest, CapturedRepliesAreSentAgainAsAsked) {
  send_data("capture me");
  ASSERT_TRUE(client.receive().has_value());
  const SentPacket original = pair.a().sent().back();
  const auto original_header = *proto::parse_header(original.datagram);

  struct Case {
    const char* name;
    Resend change;
    bool opens;
  };
  // Old, future and out-of-order packets are expected to open: a packet's age and order are not
  // open_packet's to judge.
  const std::vector<Case> cases{
      {"verbatim", {}, true},
      {"too old", {.timestamp_shift_us = -6'000'000}, true},
      {"too new", {.timestamp_shift_us = 3'000'000}, true},
      {"far behind", {.seq = 1}, true},
      {"wrong tag", {.wrong_tag = true}, false},
      {"unknown session", {.session_id = 0x7777}, true},
      {"short", {.truncate_to = 7}, false},
  };
  for (const auto& c : cases) {
    pair.a().resend(original, c.change);
    auto again = client.receive();
    ASSERT_TRUE(again.has_value()) << c.name;
    const auto& datagram = again->first;
    if (!c.change.truncate_to) {
      EXPECT_EQ(datagram.size(), original.datagram.size()) << c.name;
    } else {
      EXPECT_EQ(datagram.size(), 7u);
    }
    auto opened = proto::open_packet(key.bytes(), datagram);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (!opened.has_value()) {
      continue;
    }
    const auto& header = opened->header;
    // A negative shift wraps when cast, and the unsigned sum wraps back: 10,000,000 plus the cast
    // of -6,000,000 gives 4,000,000.
    EXPECT_EQ(header.timestamp,
              original_header.timestamp + static_cast<std::uint64_t>(c.change.timestamp_shift_us.value_or(0)))
        << c.name;
    EXPECT_EQ(header.seq, c.change.seq.value_or(original_header.seq)) << c.name;
    EXPECT_EQ(header.session_id, c.change.session_id.value_or(original_header.session_id)) << c.name;
    EXPECT_EQ(header.addr, kGameServer) << c.name;
  }
}

TEST_F(RelayFaultsTest, MalformedAndUnknownDatagramsAreCountedAndIgnored) {
  client.send(Bytes{0x51, 0x56, 0, 0, 0}, pair.a().endpoint());
  client.send(client.seal(key, 0x4242, proto::FLAG_DATA, bytes_of("who?"), kGameServer), pair.a().endpoint());
  Bytes bad_tag = client.seal(key, client.session_id(), proto::FLAG_DATA, bytes_of("x"), kGameServer);
  // Changes the first byte after the header, so the header stays intact but authentication fails.
  bad_tag[proto::HEADER_SIZE] ^= 0x80;
  client.send(bad_tag, pair.a().endpoint());
  // The wait also gives the relay time to take all three datagrams before its counter is read.
  EXPECT_TRUE(client.nothing_within(100ms));
  EXPECT_EQ(pair.a().counters().invalid, 3u);
  EXPECT_THROW(pair.a().send_raw({1, 2, 3}, udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9)),
               std::invalid_argument);
}

TEST(RelayPairTest, StopsAtTheEndOfItsLifetime) {
  TestRelayPair pair(TestRelayPair::Options{.lifetime = std::chrono::seconds(1)});
  EXPECT_FALSE(pair.stopped());
  EXPECT_TRUE(wait_until([&] { return pair.stopped(); }, 10s));
  // Two hex digits for each of the key's 32 bytes.
  EXPECT_EQ(pair.public_key_hex().size(), 64u);
}

}  // namespace
}  // namespace qv::tools

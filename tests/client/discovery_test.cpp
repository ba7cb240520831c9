/*
 * Tests the path from a TXT query to relay addresses and a relay key. The first tests work on
 * bytes and text alone: building a query, matching an answer to it, reading the TXT string and
 * splitting the record. The fixture tests then run whole lookups against fake DNS servers on
 * loopback, which are asked in the order they were created. Both halves feed in malformed, forged
 * or missing data, since a lookup has to pass over it and go on to the next record or resolver.
 */
#include "client/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "client/relay_record.hpp"
#include "client/txt_message.hpp"
#include "client_test_support.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::client {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using tools::Bytes;
using tools::FakeDnsBehaviour;
using tools::FakeDnsServer;
using tools::FakeRecord;
using Forgery = FakeDnsBehaviour::Forgery;

constexpr std::string_view kName = "relays.example.test";
// The second half repeats the first in capitals, so decoding the key also shows that both letter
// cases are accepted.
constexpr std::string_view kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

Bytes query_for(std::string_view name = kName, std::uint16_t id = 0x1234) { return *build_txt_query(name, id); }

Bytes answer_with(const FakeDnsBehaviour& behaviour) { return tools::build_fake_response(query_for(), behaviour); }

// A record owned by the question's name (pointer to offset 12) with raw data.
Bytes raw_record(std::uint16_t type, const Bytes& rdata, std::optional<std::uint16_t> claimed_length = {}) {
  // A claimed length changes only the length field, not the bytes that follow, so a record can
  // state a size it does not have.
  const std::uint16_t length = claimed_length.value_or(static_cast<std::uint16_t>(rdata.size()));
  // After the name pointer come the type, class 1, a TTL of 256 and the data length: 12 bytes
  // before the data.
  Bytes out{0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8),   static_cast<std::uint8_t>(type),  0, 1, 0, 0,
            1,    0,    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

TEST(TxtQuery, MessageLayout) {
  const Bytes query = query_for("ab.c", 0xBEEF);
  // The 12-byte header holds the identifier, flags 0x0100 (recursion desired) and a question count
  // of 1. The name follows as length-prefixed labels ending in 0, then type 16 (TXT) and class 1.
  EXPECT_EQ(query, (Bytes{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 16, 0, 1}));
  // A DNS label holds at most 63 bytes, so 64 is the first length to refuse. The other names
  // contain an empty label, which would encode as the zero byte that ends a name; a trailing dot
  // counts as one too.
  const std::string long_label(64, 'x');
  for (const std::string_view bad : {std::string_view(), std::string_view("a..b"), std::string_view(".a"),
                                     std::string_view("a."), std::string_view(long_label)}) {
    EXPECT_FALSE(build_txt_query(bad, 1)) << bad;
  }
}

TEST(TxtQuery, OnlyTheAnswerToThisQueryCounts) {
  const Bytes query = query_for();
  const FakeDnsBehaviour plain{.answers = {FakeRecord::txt({"x"})}};
  EXPECT_TRUE(answers_query(tools::build_fake_response(query, plain), query));
  for (const Forgery forgery :
       {Forgery::WrongId, Forgery::WrongQuestion, Forgery::NotResponse, Forgery::WrongOpcode, Forgery::CutHeader}) {
    EXPECT_FALSE(answers_query(tools::build_fake_response(query, plain, forgery), query)) << static_cast<int>(forgery);
  }
  Bytes two_questions = tools::build_fake_response(query, plain);
  // Byte 5 is the low byte of the question count; the rest of the answer still matches, so the
  // count alone must cause the refusal.
  two_questions[5] = 2;
  EXPECT_FALSE(answers_query(two_questions, query));
  // The name has the same length and differs only in its last letter, so a comparison that stops
  // early or checks only sizes would accept it.
  Bytes other_name = tools::build_fake_response(query_for("relays.example.tesu"), plain);
  EXPECT_FALSE(answers_query(other_name, query));
  // Resolvers may echo the name in another letter case.
  EXPECT_TRUE(answers_query(tools::build_fake_response(query_for("RELAYS.Example.TEST"), plain), query));
}

TEST(TxtAnswer, Reading) {
  struct Case {
    const char* what;
    Bytes answer;
    Result<std::string, std::string> read;
  };
  const Bytes cname_then_txt = answer_with({.answers = {FakeRecord::cname("other.test"), FakeRecord::txt({"b"})}});
  // The first TXT string claims 5 bytes but its record holds 3; the reading must not take the next record's
  // bytes for text, and the next record still counts.
  Bytes overrun_first = answer_with({});  // header and question
  // The data is three bytes long: a string length of 5 and two characters.
  const Bytes tail = raw_record(16, {5, 'a', 'b'});
  overrun_first.insert(overrun_first.end(), tail.begin(), tail.end());
  const Bytes good = raw_record(16, {4, 'g', 'o', 'o', 'd'});
  overrun_first.insert(overrun_first.end(), good.begin(), good.end());
  // Byte 7 is the low byte of the answer count. Records appended by hand are not counted by the
  // builder, so the count has to be set to match.
  overrun_first[7] = 2;
  Bytes empty_rdata_then_txt = answer_with({});
  // The first record has no data at all, not even a string length byte, and must be skipped
  // without reading one from its neighbour.
  for (const Bytes& record : {raw_record(16, {}), raw_record(16, {2, 'o', 'k'})}) {
    empty_rdata_then_txt.insert(empty_rdata_then_txt.end(), record.begin(), record.end());
  }
  empty_rdata_then_txt[7] = 2;
  Bytes past_the_end = answer_with({.answers = {FakeRecord::txt({"cut"})}});
  // Dropping the last byte leaves the record's stated length one byte longer than what remains of
  // the message.
  past_the_end.pop_back();
  // An owner name of labels ending in a pointer (allowed by the format, read fully here).
  Bytes labels_then_pointer = answer_with({});
  const Bytes owner{3, 'w', 'w', 'w', 0xC0, 0x0C};
  labels_then_pointer.insert(labels_then_pointer.end(), owner.begin(), owner.end());
  const Bytes fixed = raw_record(16, {2, 'h', 'i'});
  // Skips the two-byte name pointer that raw_record puts first, because the owner name added above
  // takes its place.
  labels_then_pointer.insert(labels_then_pointer.end(), fixed.begin() + 2, fixed.end());
  labels_then_pointer[7] = 1;

  // Two failures are told apart here: an answer count of zero gives "No TXT answer returned",
  // while a count above zero without a usable TXT record gives "TXT data not found in response".
  // Eleven bytes is one short of a DNS header. The byte FF is not valid UTF-8 and is replaced by
  // U+FFFD, written EF BF BD, instead of failing the read.
  const Case cases[] = {
      {"two strings", answer_with({.answers = {FakeRecord::txt({"first", "second"})}}), std::string("first")},
      {"cname first", cname_then_txt, std::string("b")},
      {"string past its record", overrun_first, std::string("good")},
      {"empty record data", empty_rdata_then_txt, std::string("ok")},
      {"invalid UTF-8", answer_with({.answers = {FakeRecord::txt({"a\xFF"})}}), std::string("a\xEF\xBF\xBD")},
      {"labels then pointer", labels_then_pointer, std::string("hi")},
      {"no answers", answer_with({}), qv::err(std::string("No TXT answer returned"))},
      {"only a CNAME", answer_with({.answers = {FakeRecord::cname("x.test")}}),
       qv::err(std::string("TXT data not found in response"))},
      {"record past the end", past_the_end, qv::err(std::string("TXT data not found in response"))},
      {"eleven bytes", Bytes(11, 0), qv::err(std::string("Response too short"))},
      {"count without records", answer_with({.answer_count = 3}),
       qv::err(std::string("TXT data not found in response"))},
  };
  for (const auto& c : cases) {
    const auto read = read_txt_answer(c.answer);
    // This has to stop the test on a mismatch, since the branches below read the value or the
    // error of both results.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.what;
    if (read) {
      EXPECT_EQ(*read, *c.read) << c.what;
    } else {
      EXPECT_EQ(read.error(), c.read.error()) << c.what;
    }
  }
}

TEST(RelayRecord, NodesItem) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(relay_node_parts("nodes=192.0.2.10:443, 198.51.100.20:4433;key=x"),
            (Parts{"192.0.2.10:443", "198.51.100.20:4433"}));
  // A repeated "nodes=" prefix and the quotes are stripped, the empty entry between the commas is
  // dropped, and the no-break space (C2 A0) is trimmed like ordinary blanks. The first nodes item
  // wins, so c:3 is not returned.
  EXPECT_EQ(relay_node_parts("v=1;nodes=nodes=\"a.test:1\",, \xC2\xA0 b.test:2\t;nodes=c:3"),
            (Parts{"a.test:1", "b.test:2"}));
  // The item name must match exactly, without a leading space or capital. A missing item gives
  // nullopt, whereas a present but empty one gives an empty list.
  EXPECT_EQ(relay_node_parts(" nodes=a:1"), std::nullopt);
  EXPECT_EQ(relay_node_parts("Nodes=a:1"), std::nullopt);
  EXPECT_EQ(relay_node_parts("nodes="), Parts{});
}

TEST(RelayRecord, KeyItemIsStrict) {
  proto::Key expected{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Multiplying by 0x11 doubles the hex digit: 1 gives 0x11 and 15 gives 0xFF, matching the
    // digit pairs of kKeyHex.
    expected[i] = expected[16 + i] = static_cast<std::uint8_t>(i * 0x11);
  }
  const std::string key(kKeyHex);
  struct Case {
    std::string record;
    bool valid;
  };
  // A key is exactly 64 hexadecimal digits once quotes, surrounding blanks and a repeated prefix
  // are gone; 63 and 65 both fail. The case with C3 A9 is 64 bytes long, so it passes a length
  // check and must fail on its digits. Blanks are allowed around the value but not before the item
  // name.
  const Case cases[] = {
      {"key=" + key, true},
      {"nodes=a:1;key=\"" + key + "\"", true},
      {"key=key= " + key + " ", true},
      {"key=" + key.substr(0, 63), false},
      {"key=" + key + "0", false},
      {"key=gg" + key.substr(2), false},
      {"key=" + key.substr(0, 62) + "\xC3\xA9", false},
      {" key=" + key, false},
      {"nodes=a:1", false},
  };
  for (const auto& c : cases) {
    const auto decoded = relay_key_from_record(c.record);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.record;
    if (decoded) {
      EXPECT_EQ(*decoded, expected) << c.record;
    }
  }
  // Strict decoding still takes a plus sign before a single digit, so the pair "+f" reads as 0x0F.
  auto plus = relay_key_from_record("key=+f" + key.substr(2));
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)[0], 0x0F);
}

TEST(RelayRecord, LenientPairsGiveZero) {
  const std::string key(kKeyHex);
  // Pairs are bytes: "é" takes one whole pair (C3 A9), which is not hexadecimal.
  const auto lenient = decode_key_pairs("zz" + key.substr(2, 58) + "\xC3\xA9" + "ff", KeyPairs::Lenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)[0], 0);
  EXPECT_EQ((*lenient)[29], 0xDD);
  EXPECT_EQ((*lenient)[30], 0);  // "é"
  EXPECT_EQ((*lenient)[31], 0xFF);
  // Leniency covers bad digits, not length: 63 characters are still refused.
  EXPECT_FALSE(decode_key_pairs(key.substr(1), KeyPairs::Lenient));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Starts a fake resolver and adds it to the end of the list. The reference stays good when more
  // are added, because the vector holds pointers, but servers.clear() ends it.
  FakeDnsServer& server(FakeDnsBehaviour behaviour) {
    servers.push_back(std::make_unique<FakeDnsServer>(runtime.executor()));
    servers.back()->set_behaviour(std::move(behaviour));
    return *servers.back();
  }
  // Takes the endpoints as they are now, so every server must be created before this is called.
  TxtLookup lookup(milliseconds limit = milliseconds(300)) const {
    TxtLookup lookup{.resolvers = {}, .answer_limit = limit};
    for (const auto& s : servers) {
      lookup.resolvers.push_back(s->endpoint());
    }
    return lookup;
  }
  // Blocks the test thread until the lookup has finished, so a fake's behaviour can be changed
  // between two calls.
  Result<std::string, DiscoveryError> query(const TxtLookup& how) {
    return runtime.run(query_txt_record(std::string(kName), how));
  }

  test::LogCapture log;
  // Declared before the servers, which run on its executor, so that they are destroyed first.
  tools::Runtime runtime{2};
  std::vector<std::unique_ptr<FakeDnsServer>> servers;
};

// Builds the expected error text. A failure reported by a resolver carries this prefix twice,
// hence the nested calls below; an empty resolver list carries it once.
std::string failed(std::string_view reason) {
  return "Failed to resolve dynamic discovery DNS record for relays.example.test: " + std::string(reason);
}

TEST_F(DiscoveryTest, NextResolverAfterAFailure) {
  struct Case {
    const char* what;
    FakeDnsBehaviour first;
  };
  // The server failure also carries a TXT record, so reading the answer without checking the
  // response code would return "wrong".
  const Case cases[] = {
      {"no answer", {}},
      {"server failure", {.rcode = 2, .answers = {FakeRecord::txt({"wrong"})}}},
      {"silence", {.silent = true}},
      {"only forgeries", {.answers = {FakeRecord::txt({"forged"})}, .forgery = Forgery::WrongId, .forgery_only = true}},
  };
  for (const auto& c : cases) {
    // Each case needs exactly two resolvers in a known order; servers left from the previous case
    // would be asked first.
    servers.clear();
    auto& first = server(c.first);
    auto& second = server({.answers = {FakeRecord::txt({"nodes=127.0.0.1:443"})}});
    const auto started = std::chrono::steady_clock::now();
    const auto record = query(lookup());
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error().message();
    EXPECT_EQ(*record, "nodes=127.0.0.1:443") << c.what;
    // The fake counts when its own receive completes, which under wine may come after the answer.
    EXPECT_TRUE(tools::wait_until([&] { return first.queries_received() == 1; }, milliseconds(10000))) << c.what;
    EXPECT_TRUE(tools::wait_until([&] { return second.queries_received() == 1; }, milliseconds(10000))) << c.what;
    if (c.first.silent || c.first.forgery_only) {
      // A silent resolver and one that sends only forgeries must both use up the full 300 ms. A
      // forgery may neither end the wait early nor count as that resolver's failure.
      EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300)) << c.what;
    }
  }
}

TEST_F(DiscoveryTest, ForgeriesBeforeTheAnswerArePassedOver) {
  for (const Forgery forgery :
       {Forgery::WrongId, Forgery::WrongQuestion, Forgery::NotResponse, Forgery::WrongOpcode, Forgery::CutHeader}) {
    servers.clear();
    // Without forgery_only the fake also sends the genuine answer, and the only resolver in the
    // list has to deliver it after the forgery was dropped.
    server({.answers = {FakeRecord::txt({"genuine"})}, .forgery = forgery});
    const auto record = query(lookup());
    ASSERT_TRUE(record.has_value()) << static_cast<int>(forgery);
    EXPECT_EQ(*record, "genuine");
  }
}

TEST_F(DiscoveryTest, FailureTextsNameTheLastResolversReason) {
  server({.silent = true});
  server({.rcode = 3});
  const auto record = query(lookup(milliseconds(100)));
  ASSERT_FALSE(record.has_value());
  // The first resolver times out and the second answers with code 3; only the second reason
  // appears in the text.
  EXPECT_EQ(record.error().message(), failed(failed("DNS server answered with response code 3")));

  servers.clear();
  server({.silent = true});
  EXPECT_EQ(query(lookup(milliseconds(100))).error().message(), failed(failed("Timeout")));
  EXPECT_EQ(query(TxtLookup{.resolvers = {}}).error().message(), failed("No resolvers responded"));
}

TEST_F(DiscoveryTest, ClosedPortIsAReceiveFailure) {
  udp::endpoint closed;
  {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Binding to port 0 makes the system pick a free port. The socket closes at the end of this
    // block, so nothing listens there when the query is sent.
    closed = probe.local_endpoint();
  }
  auto& answering = server({.answers = {FakeRecord::txt({"ok"})}});
  const auto record = query(TxtLookup{.resolvers = {closed, answering.endpoint()}, .answer_limit = milliseconds(2000)});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "ok");
}

TEST_F(DiscoveryTest, EachQueryHasARandomIdentifier) {
  auto& fake = server({.answers = {FakeRecord::txt({"ok"})}});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(query(lookup()).has_value());
  }
  std::set<std::uint16_t> ids;
  for (const Bytes& received : fake.received()) {
    // The identifier is the first two bytes of the message, high byte first.
    ids.insert(static_cast<std::uint16_t>(received[0] << 8 | received[1]));
  }
  // Random identifiers may repeat, so four different ones cannot be demanded. All four being equal
  // would be a chance of about one in 2^48.
  EXPECT_GT(ids.size(), 1u);
}

TEST_F(DiscoveryTest, RelayNodes) {
  // Of the six entries, the quoted one repeats the first and is merged with it, and two cannot be
  // read, which leaves three in record order. The short form 127.1 is refused, although some
  // address parsers expand it to 127.0.0.1.
  server({.answers = {FakeRecord::txt(
              {"nodes=127.0.0.1:443, \"127.0.0.1:443\",[::1]:4433,127.1:443,relay.test:x,127.0.0.2:4433;key=k"})}});
  const auto nodes = runtime.run(discover_relay_nodes(std::string(kName), lookup()));
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  EXPECT_EQ(*nodes, (std::vector<udp::endpoint>{{asio::ip::make_address("127.0.0.1"), 443},
                                                {asio::ip::make_address("::1"), 4433},
                                                {asio::ip::make_address("127.0.0.2"), 4433}}));
  // The two messages differ by cause: here the port is good and the address is not, while in the
  // next line the port itself is unreadable.
  EXPECT_EQ(log.count("Failed to resolve relay endpoint 127.1:443: invalid IP address syntax"), 1u);
  EXPECT_EQ(log.count("Failed to resolve relay endpoint relay.test:x: invalid socket address"), 1u);
}

TEST_F(DiscoveryTest, RelayNodesFailures) {
  // The leading space hides the nodes item, so the record is invalid as a whole. That is a
  // different error from a nodes item whose entries all fail, tested next.
  auto& fake = server({.answers = {FakeRecord::txt({" nodes=127.0.0.1:443"})}});
  auto nodes = runtime.run(discover_relay_nodes(std::string(kName), lookup()));
  EXPECT_EQ(nodes.error(), (DiscoveryError{DiscoveryError::InvalidPayload{std::string(kName)}}));

  // Each entry breaks one rule: an octet with a leading zero, a port above 65,535 and a bracket
  // that is not closed. Each is logged once, which gives the count of three.
  fake.set_behaviour({.answers = {FakeRecord::txt({"nodes=010.0.0.1:1,host:99999,[::1:3"})}});
  nodes = runtime.run(discover_relay_nodes(std::string(kName), lookup()));
  EXPECT_EQ(nodes.error().message(), "No active nodes found in discovery record");
  EXPECT_EQ(log.count("Failed to resolve relay endpoint"), 3u);

  fake.set_behaviour({.silent = true});
  nodes = runtime.run(discover_relay_nodes(std::string(kName), lookup(milliseconds(50))));
  EXPECT_TRUE(nodes.error().is<DiscoveryError::ResolveFailed>());
}

TEST_F(DiscoveryTest, RelayKey) {
  auto& fake = server({.answers = {FakeRecord::txt({"nodes=a:1;key=\"" + std::string(kKeyHex) + "\""})}});
  EXPECT_TRUE(runtime.run(discover_relay_key(std::string(kName), lookup())).has_value());
  // One digit is missing, so the record arrives but its key must be refused.
  fake.set_behaviour({.answers = {FakeRecord::txt({"key=" + std::string(kKeyHex.substr(1))})}});
  EXPECT_FALSE(runtime.run(discover_relay_key(std::string(kName), lookup())).has_value());
  fake.set_behaviour({.silent = true});
  EXPECT_FALSE(runtime.run(discover_relay_key(std::string(kName), lookup(milliseconds(50)))).has_value());
  // Neither the bad key nor the timeout may leave a log line containing "discovery"; the caller
  // learns of them from the result alone.
  EXPECT_TRUE(log.matching("discovery").empty());
}

}  // namespace
}  // namespace qv::client

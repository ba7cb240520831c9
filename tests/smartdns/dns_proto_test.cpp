/*
 * Checks the functions that read and edit raw DNS messages, using byte sequences built with
 * Message and comparing exact offsets, values and error kinds. The reading tests go from a single
 * name through the query header to whole answer lists. The editing tests reuse parse_answers to
 * confirm what prefer_a_record did to the bytes. Several tests share cname_and_two_a, which
 * records where each part of its message ends, so that expected offsets are computed instead of
 * typed in. The tests keep no state between them and can run in any order.
 */
#include "smartdns/dns_proto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "smartdns/dns_messages.hpp"

namespace qv::smartdns {
namespace {

using testing::Bytes;
using testing::ipv4;
using testing::Message;
using Kind = DnsError::Kind;

// Offset of the first question's name: the header is six 16-bit fields, so 12 bytes. Records use
// it as a compression pointer target, which makes them belong to the queried name without writing
// it again.
constexpr std::uint16_t kQuestionName = 12;

// One row of the read_qname table. Whether `name` is set decides how `end_or_error` is read, so
// both must be changed together when a row moves from success to failure.
struct QnameCase {
  // Shown by SCOPED_TRACE when the row fails.
  const char* label;
  Bytes message;
  // Where reading begins. It need not be 0, because a name reached by pointers can start behind
  // the data it refers to.
  std::size_t start;
  std::optional<std::string> name;  // nullopt: an error is expected
  // The end is where the caller goes on reading, so for a compressed name it lies just after the
  // first pointer and not after the place the pointer led to.
  std::size_t end_or_error;         // end offset, or the DnsError::Kind as a number
};

// Message of `hops` pointers, each pointing at the previous one, behind the name "a.b" at offset 0.
Message pointer_chain(int hops) {
  // Reading has to start at the last pointer, two bytes before the end, to take exactly `hops`
  // jumps.
  Message m;
  m.name("a.b");  // offsets 0..4
  // The name fills 5 bytes, so pointer i sits at 5 + 2 * i. Pointer 0 refers to the name at 0,
  // pointer 1 to offset 5, pointer 2 to offset 7, and so on.
  for (int i = 0; i < hops; ++i)
    m.pointer(static_cast<std::uint16_t>(i == 0 ? 0 : 5 + 2 * (i - 1)));
  return m;
}

TEST(ReadQname, ReadsLabelsPointersAndRejectsBadNames) {
  // Ten pointers make 5 + 20 = 25 bytes, so reading starts at 23 and the expected end is 25.
  // Eleven start at 25 and must fail, which pins the jump limit from both sides.
  const std::size_t ten_hops_start = pointer_chain(10).size() - 2;
  const std::size_t eleven_hops_start = pointer_chain(11).size() - 2;
  // In "labels then pointer", "com" takes offsets 0 to 4, the two labels 5 to 16 and the pointer
  // 17 and 18, hence the end 19. The length byte 100 is 0x64, with only one of the two top bits
  // set, so it counts as a length and not as a pointer. In the overlong case 0xC0 is label
  // content, already covered by the length byte, so it is judged as text. Only ASCII is lowered:
  // the bytes C3 89 come back as they were.
  const std::vector<QnameCase> cases = {
      {"mixed case is lowered", Message().name("Game.Example.COM"), 0, "game.example.com", 18},
      {"root name", Message().name(""), 0, "", 1},
      {"label of 100 bytes", Message().name(std::string(100, 'x')), 0, std::string(100, 'x'), 102},
      {"pointer to pointer to name", Message().name("example.com").pointer(0).pointer(13), 15, "example.com", 17},
      {"labels then pointer", Message().name("com").labels("www.example").pointer(0), 5, "www.example.com", 19},
      {"forward pointer", Message().pointer(2).name("fwd.test"), 0, "fwd.test", 2},
      {"exactly ten jumps", pointer_chain(10), ten_hops_start, "a.b", ten_hops_start + 2},
      {"eleven jumps", pointer_chain(11), eleven_hops_start, std::nullopt, std::size_t(Kind::PointerLoop)},
      {"self pointer", Message().pointer(0), 0, std::nullopt, std::size_t(Kind::PointerLoop)},
      {"pointer past the end", Message().name("a").pointer(7), 3, std::nullopt, std::size_t(Kind::PointerLoop)},
      {"pointer at the end", Message().name("a").pointer(3), 3, std::nullopt, std::size_t(Kind::PointerLoop)},
      {"pointer missing its second byte", Message().u8(0xC0), 0, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"label past the end", Message().u8(5).raw({'a', 'b'}), 0, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"no terminating zero", Message().labels("abc"), 0, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"start at the end", Message().name("a"), 3, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"label not UTF-8", Message().u8(2).raw({0xFF, 'a'}).u8(0), 0, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"overlong UTF-8", Message().u8(2).raw({0xC0, 0xAF}).u8(0), 0, std::nullopt, std::size_t(Kind::InvalidQname)},
      {"UTF-8 kept, ASCII lowered", Message().u8(5).raw({'C', 'A', 'F', 0xC3, 0x89}).u8(0), 0,
       std::string("caf\xC3\x89"), 7},
  };
  // The ASSERT macros leave the whole test function, so a row with the wrong outcome hides the
  // rows after it, while a wrong value found by EXPECT does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = read_qname(c.message, c.start);
    if (c.name) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->name, *c.name);
      EXPECT_EQ(result->end, c.end_or_error);
    } else {
      ASSERT_FALSE(result.has_value()) << result->name;
      // The kind was stored as a number to share a field with the end offset, so it is converted
      // back the same way here.
      EXPECT_EQ(static_cast<std::size_t>(result.error().kind), c.end_or_error);
    }
  }
}

// Pins the exact wording, because ResolverError puts these texts inside its own messages. The last
// check goes through the fmt formatter, which has to give the same text as message().
TEST(DnsError, Texts) {
  EXPECT_EQ(DnsError::too_short(5).message(), "DNS packet too short: expected at least 12 bytes, got 5");
  EXPECT_EQ(DnsError{Kind::InvalidQname}.message(), "Invalid QNAME encoding");
  EXPECT_EQ(DnsError{Kind::PointerLoop}.message(), "QNAME pointer loop or out of bounds offset");
  EXPECT_EQ(DnsError{Kind::BufferOverflow}.message(), "Buffer overflow while building response");
  EXPECT_EQ(fmt::format("{}", DnsError{Kind::InvalidQname}), "Invalid QNAME encoding");
}

// The header announces a second question and eight further records, yet only the first question's
// fields are returned. The counts are reported as written, even though none of the promised
// records follow.
TEST(ParseQuery, ReadsHeaderAndFirstQuestion) {
  const Bytes message =
      Message().header(0xBEEF, 0x0120, 2, 3, 4, 1).question("Game.Example.COM", 28, 1).question("second.test", 1);
  auto query = parse_query(message);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->name, "game.example.com");
  EXPECT_EQ(query->qtype, 28);
  EXPECT_EQ(query->qclass, 1);
  EXPECT_EQ(query->id, 0xBEEF);
  EXPECT_EQ(query->flags, 0x0120);
  EXPECT_EQ(query->qdcount, 2);
  EXPECT_EQ(query->ancount, 3);
  EXPECT_EQ(query->nscount, 4);
  EXPECT_EQ(query->arcount, 1);
  // Header 12, name 5 + 8 + 4 + 1 = 18 with its length bytes and final zero, then 2 bytes each for
  // type and class: 34, where the second question starts.
  EXPECT_EQ(query->question_end, 12u + 18u + 4u);
}

// TooShort carries the size of the whole message, not the offset at which data ran out. A damaged
// name is told apart from missing fixed fields by its own kind.
TEST(ParseQuery, ShortMessagesAndMissingQuestion) {
  const Bytes five(5, 0);
  EXPECT_EQ(parse_query(five).error(), DnsError::too_short(5));
  // QDCOUNT is 0, so the question bytes that follow do not count, and the error still names all 24
  // bytes.
  const Bytes no_question = Message().header(1, 0, 0, 0).question("a.test", 1);
  EXPECT_EQ(parse_query(no_question).error(), DnsError::too_short(no_question.size()));
  // The type is present but the class is missing, so the message ends two bytes early.
  const Bytes cut_type = Message().header(1, 0, 1, 0).name("a.test").u16(1);
  EXPECT_EQ(parse_query(cut_type).error(), DnsError::too_short(cut_type.size()));
  const Bytes bad_name = Message().header(1, 0, 1, 0).u8(3).raw({'a'});
  EXPECT_EQ(parse_query(bad_name).error().kind, Kind::InvalidQname);
}

// Question www.example.com, then CNAME -> edge.example.net, A 1.1.1.1, A 2.2.2.2 owned by the CNAME target.
struct Answers {
  // Kept as a Message so that tests can take a changeable Bytes copy and still compare it with the
  // original.
  Message message;
  // Entry i is the offset just past record i. For this message the entries are 63, 79 and 95.
  std::vector<std::size_t> record_ends;
  // Offset just past the question, 12 + 17 + 4 = 33, where the first record begins.
  std::size_t question_end;
};

// `ancount` changes only the header. Three records are written whatever it says, so a test can
// make the header promise more than the message holds.
Answers cname_and_two_a(std::uint16_t ancount = 3) {
  Answers a;
  a.message.header(7, 0x8180, 1, ancount).question("www.example.com", 1);
  a.question_end = a.message.size();
  // Must be taken before the CNAME record is appended. Pointer, type, class, TTL and RDLENGTH take
  // 2 + 2 + 2 + 4 + 2 = 12 bytes, so the target name starts at 33 + 12 = 45, and both A records
  // point there.
  const std::size_t target = a.message.size() + 12;  // RDATA of the CNAME record
  Message cname_rdata;
  cname_rdata.labels("edge.example").u8(3).raw({'n', 'e', 't'}).u8(0);
  a.message.record(kQuestionName, kTypeCname, 300, cname_rdata);
  a.record_ends.push_back(a.message.size());
  a.message.record(static_cast<std::uint16_t>(target), kTypeA, 60, ipv4(1, 1, 1, 1));
  a.record_ends.push_back(a.message.size());
  a.message.record(static_cast<std::uint16_t>(target), kTypeA, 30, ipv4(2, 2, 2, 2));
  a.record_ends.push_back(a.message.size());
  return a;
}

// The owner name of the A records is read through a pointer into the CNAME's RDATA, so this also
// covers names that lie outside the question.
TEST(ParseAnswers, ReadsRecordsOfEveryKind) {
  const auto a = cname_and_two_a();
  auto records = parse_answers(a.message.bytes());
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].name, "www.example.com");
  EXPECT_EQ((*records)[0].data, RecordData(record::Cname{"edge.example.net"}));
  EXPECT_EQ((*records)[0].ttl, 300u);
  EXPECT_EQ((*records)[1].name, "edge.example.net");
  EXPECT_EQ((*records)[1].data, RecordData(record::A{asio::ip::make_address_v4("1.1.1.1")}));
  EXPECT_EQ((*records)[2].ttl, 30u);
  EXPECT_EQ(answer_ipv4_addresses(*records),
            (std::vector{asio::ip::make_address_v4("1.1.1.1"), asio::ip::make_address_v4("2.2.2.2")}));

  // All bytes zero but the last, which is 1, is the address ::1.
  Bytes v6(16, 0);
  v6[15] = 1;
  // A known type with an RDATA length that does not fit it, 6 bytes for A or 4 for AAAA, is kept
  // as Other with its raw bytes and is no error. The same holds for type 16 with empty RDATA.
  const Bytes others = Message()
                           .header(1, 0x8180, 1, 4)
                           .question("x.test", 1)
                           .record(kQuestionName, kTypeA, 1, {1, 2, 3, 4, 5, 6})
                           .record(kQuestionName, kTypeAaaa, 2, v6)
                           .record(kQuestionName, 16, 3, {})
                           .record(kQuestionName, kTypeAaaa, 4, {1, 2, 3, 4});
  records = parse_answers(others);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[0].data, RecordData(record::Other{{1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ((*records)[1].data, RecordData(record::Aaaa{asio::ip::make_address_v6("::1")}));
  EXPECT_EQ((*records)[2].data, RecordData(record::Other{}));
  EXPECT_EQ((*records)[3].data, RecordData(record::Other{{1, 2, 3, 4}}));
  // The record keeps its type number even when its data fell back to Other, so the type alone does
  // not tell which alternative `data` holds.
  EXPECT_EQ((*records)[3].rtype, kTypeAaaa);
  // The first record has type A, but its 6 bytes are not an address, so it yields none.
  EXPECT_TRUE(answer_ipv4_addresses(*records).empty());
}

// A message that stops exactly between records gives the records read so far, while a stop inside
// a question or record is an error. The full length is left out because other tests cover it.
TEST(ParseAnswers, CutAtEveryOffset) {
  const auto a = cname_and_two_a();
  const Bytes& full = a.message.bytes();
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    auto records = parse_answers(cut);
    // Counts the records that fit into `length` bytes. At 63 one record is complete and the cut is
    // a boundary; at 70 still one is complete, but seven bytes of the next record remain, so
    // parsing must fail.
    std::size_t complete = 0;
    while (complete < a.record_ends.size() && a.record_ends[complete] <= length)
      ++complete;
    const bool at_boundary = length == a.question_end || (complete > 0 && a.record_ends[complete - 1] == length);
    if (at_boundary) {
      ASSERT_TRUE(records.has_value());
      EXPECT_EQ(records->size(), complete);
    } else {
      ASSERT_FALSE(records.has_value());
      const auto kind = records.error().kind;
      // Which kind appears depends on whether the cut falls inside a name or inside fixed fields
      // and RDATA, so both are accepted.
      EXPECT_TRUE(kind == Kind::TooShort || kind == Kind::InvalidQname);
      if (kind == Kind::TooShort) {
        EXPECT_EQ(records.error().length, length);
      }
    }
  }
}

TEST(ParseAnswers, CountsAndPromisesThatAreNotKept) {
  // ANCOUNT 4, the message ends after the third record: three records, no error.
  const auto promised = cname_and_two_a(4);
  auto records = parse_answers(promised.message.bytes());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 3u);

  // ANCOUNT 0: nothing is read, whatever follows.
  const Bytes garbage = Message().header(1, 0x8180, 9, 0).raw({0xC0, 0xC0, 0xFF});
  // QDCOUNT claims nine questions over three unreadable bytes, so this succeeds only if ANCOUNT is
  // looked at before the questions are skipped.
  records = parse_answers(garbage);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());

  // A 40-byte message cut inside an answer's RDATA names its own length.
  Bytes forty = Message().header(1, 0x8180, 1, 1).question("ab.cd", 1).record(kQuestionName, 16, 1, Bytes(20, 'x'));
  // Header 12, question 11 and fixed record fields 12 make 35, so the cut leaves 5 of the 20 RDATA
  // bytes. The 12 in the text below is fixed wording and not the length this message needed.
  forty.resize(40);
  EXPECT_EQ(parse_answers(forty).error().message(), "DNS packet too short: expected at least 12 bytes, got 40");

  // A CNAME whose target is a pointer loop fails with the loop.
  const Bytes looping =
      Message().header(1, 0x8180, 1, 1).question("a.b", 1).record(kQuestionName, kTypeCname, 1, {0xC0, 33});
  // The pointer's own offset is 12 + 9 + 12 = 33, so it refers to itself.
  EXPECT_EQ(parse_answers(looping).error().kind, Kind::PointerLoop);
}

// The two addresses trade places inside the message, so its length, and with it each compression
// pointer, stays valid.
TEST(PreferARecord, SwapsOnlyTheTwoAddresses) {
  const auto a = cname_and_two_a();
  Bytes message = a.message;
  EXPECT_TRUE(prefer_a_record(message, asio::ip::make_address_v4("2.2.2.2")));
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != a.message.bytes()[i])
      changed.push_back(i);
  }
  // The address is the last 4 bytes of an A record: 79 - 4 = 75 and 95 - 4 = 91. The addresses
  // differ in each byte, so all eight positions show up as changed.
  const std::size_t first_rdata = a.record_ends[1] - 4;
  const std::size_t second_rdata = a.record_ends[2] - 4;
  EXPECT_EQ(changed, (std::vector<std::size_t>{first_rdata, first_rdata + 1, first_rdata + 2, first_rdata + 3,
                                               second_rdata, second_rdata + 1, second_rdata + 2, second_rdata + 3}));
  auto records = parse_answers(message);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(answer_ipv4_addresses(*records),
            (std::vector{asio::ip::make_address_v4("2.2.2.2"), asio::ip::make_address_v4("1.1.1.1")}));
}

// Each row expects false together with an untouched message, so a caller can send the buffer on
// without looking at the reason.
TEST(PreferARecord, LeavesTheMessageAloneWhenItShould) {
  const auto a = cname_and_two_a();
  // The second record spells out another owner name instead of pointing at the question. Moving an
  // address between owners would give a name an address it never had.
  const Bytes different_owners = Message()
                                     .header(1, 0x8180, 1, 2)
                                     .question("a.test", 1)
                                     .record(kQuestionName, kTypeA, 1, ipv4(1, 1, 1, 1))
                                     .name("other.test")
                                     .u16(kTypeA)
                                     .u16(1)
                                     .u32(1)
                                     .u16(4)
                                     .raw({2, 2, 2, 2});
  // The wanted address itself loses its last byte, so a swap would write past the end.
  Bytes cut = a.message;
  cut.resize(cut.size() - 1);
  const Bytes one_a =
      Message().header(1, 0x8180, 1, 1).question("a.test", 1).record(kQuestionName, kTypeA, 1, ipv4(2, 2, 2, 2));
  const struct {
    const char* label;
    Bytes message;
    const char* address;
  } cases[] = {
      {"already first", a.message, "1.1.1.1"},
      {"not in the answer", a.message, "9.9.9.9"},
      {"different owner names", different_owners, "2.2.2.2"},
      {"last record cut", cut, "2.2.2.2"},
      {"fewer than two answers", one_a, "2.2.2.2"},
      {"header only", Bytes(11, 0), "2.2.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The function edits its argument in place, so the row's own bytes stay as the reference.
    Bytes message = c.message;
    EXPECT_FALSE(prefer_a_record(message, asio::ip::make_address_v4(c.address)));
    EXPECT_EQ(message, c.message);
  }
}

// The addresses 1, 2, 2 become 2, 2, 1, because the first record trades with the third. Trading
// with the second would give 2, 1, 2.
TEST(PreferARecord, TakesTheLastMatchingRecord) {
  Bytes message = Message()
                      .header(1, 0x8180, 1, 3)
                      .question("a.test", 1)
                      .record(kQuestionName, kTypeA, 1, ipv4(1, 1, 1, 1))
                      .record(kQuestionName, kTypeA, 2, ipv4(2, 2, 2, 2))
                      .record(kQuestionName, kTypeA, 3, ipv4(2, 2, 2, 2));
  ASSERT_TRUE(prefer_a_record(message, asio::ip::make_address_v4("2.2.2.2")));
  const auto records = *parse_answers(message);
  EXPECT_EQ(answer_ipv4_addresses(records),
            (std::vector{asio::ip::make_address_v4("2.2.2.2"), asio::ip::make_address_v4("2.2.2.2"),
                         asio::ip::make_address_v4("1.1.1.1")}));
  EXPECT_EQ(records[2].ttl, 3u);  // TTLs stay with their records
}

// The ID is the first two bytes, high byte first. A message too short to hold it comes back
// unchanged instead of growing.
TEST(WithTransactionId, ChangesOnlyTheId) {
  const Bytes original = testing::query(0x1111, "example.com", 1);
  Bytes expected = original;
  expected[0] = 0x22;
  expected[1] = 0x33;
  EXPECT_EQ(with_transaction_id(original, 0x2233), expected);
  const Bytes one{0x42};
  EXPECT_EQ(with_transaction_id(one, 0xFFFF), one);
}

// Tests both sides of the ranges that do not end on a whole octet: 100.64 to 100.127 and 172.16 to
// 172.31. Link-local, multicast and broadcast addresses count as not private.
TEST(IsPrivateIpv4, Ranges) {
  const struct {
    const char* address;
    bool is_private;
  } cases[] = {
      {"0.1.2.3", true},      {"10.255.0.1", true},      {"100.64.0.1", true},      {"100.127.255.255", true},
      {"100.128.0.1", false}, {"100.63.255.255", false}, {"127.0.0.1", true},       {"172.16.0.1", true},
      {"172.31.0.1", true},   {"172.32.0.1", false},     {"172.15.255.255", false}, {"192.168.1.1", true},
      {"192.169.0.1", false}, {"169.254.1.1", false},    {"224.0.0.1", false},      {"255.255.255.255", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_ipv4(asio::ip::make_address_v4(c.address)), c.is_private) << c.address;
  }
}

TEST(EdnsUdpSize, FoundInTheAdditionalSectionOnly) {
  // Takes the message by value and returns a copy, since `auto` drops the reference that the
  // chained calls give. The record is 11 bytes long, and its class field carries the UDP size.
  const auto opt = [](Message m, std::uint16_t size) { return m.u8(0).u16(41).u16(size).u32(0).u16(0); };
  const struct {
    const char* label;
    Bytes message;
    std::optional<std::uint16_t> size;
  } cases[] = {
      {"no additional records", testing::query(1, "a.test", 1), std::nullopt},
      {"OPT", opt(Message().header(1, 0x0100, 1, 0, 0, 1).question("a.test", 1), 1232), 1232},
      {"OPT after another record",
       opt(Message().header(1, 0x0100, 1, 0, 0, 2).question("a.test", 1).record(12, 1, 60, ipv4(1, 2, 3, 4)), 4096),
       4096},
      {"OPT behind an answer",
       opt(Message().header(1, 0x8180, 1, 1, 0, 1).question("a.test", 1).record(12, 1, 60, ipv4(1, 2, 3, 4)), 512),
       512},
      {"additional count promises an OPT that is cut off",
       Message().header(1, 0x0100, 1, 0, 0, 1).question("a.test", 1).u8(0).u16(41), std::nullopt},
      {"too short for a header", Bytes{1, 2, 3}, std::nullopt},
  };
  // The rows with an answer or another record before the OPT need those skipped by their RDLENGTH.
  // A cut OPT gives no value instead of a partly read one.
  for (const auto& c : cases)
    EXPECT_EQ(edns_udp_size(c.message), c.size) << c.label;
}

TEST(RecordTtlFields, EveryRecordButOpt) {
  // Two answers, one authority record and two additional ones, with the OPT placed before the last
  // record, so the walk has to step over it and go on.
  Message m;
  m.header(1, 0x8180, 1, 2, 1, 2).question("a.test", 1);
  // Each offset is taken before its record is appended, when size() is still the record's start.
  // The first is 24 + 6 = 30.
  const std::size_t first = m.size() + 6;  // past the pointer, TYPE and CLASS
  m.record(12, 1, 300, ipv4(1, 2, 3, 4));
  const std::size_t second = m.size() + 6;
  m.record(12, 5, 70, Message().name("b.test").bytes());
  const std::size_t authority = m.size() + 6;
  // The largest 32-bit value has to come back as it is, without being clamped or read as negative.
  m.record(12, 6, 0xFFFFFFFF, Bytes(22, 0));
  m.u8(0).u16(41).u16(4096).u32(0x00008000).u16(0);  // OPT: its TTL field is the DO flag
  const std::size_t additional = m.size() + 6;
  m.record(12, 1, 9, ipv4(5, 6, 7, 8));
  EXPECT_EQ(record_ttl_fields(m.bytes()),
            (std::vector<TtlField>{{first, 300}, {second, 70}, {authority, 0xFFFFFFFF}, {additional, 9}}));
  Bytes cut = m.bytes();
  // The last record's TTL is at 111, so the cut is at 103, two bytes before the OPT ends at 105.
  // The three fields found earlier are still returned.
  cut.resize(additional - 8);  // the OPT record loses its RDLENGTH, so the walk stops there
  EXPECT_EQ(record_ttl_fields(cut).size(), 3u);
}

}  // namespace
}  // namespace qv::smartdns

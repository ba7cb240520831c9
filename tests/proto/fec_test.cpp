#include "proto/fec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "proto/test_bytes.hpp"

namespace qv::proto {
namespace {

using test::Bytes;
using test::pattern;

struct Member {
  std::uint64_t seq;
  std::uint64_t address;
  Bytes payload;
};

std::uint64_t addr(std::uint8_t last_octet, std::uint16_t port) {
  return destination_addr6(Ipv4Endpoint{{198, 51, 100, last_octet}, port});
}

std::vector<Member> group_of_four() {
  return {{101, addr(1, 3074), pattern(10, 1)},
          {102, addr(2, 27015), pattern(0)},
          {103, addr(1, 3074), pattern(1300, 3)},
          {104, 0, pattern(77, 4)}};
}

Bytes parity_of(const std::vector<Member>& members) {
  FecEncoder encoder;
  std::optional<std::span<const std::uint8_t>> parity;
  for (std::size_t i = 0; i < members.size(); ++i) {
    parity = encoder.push(members[i].seq, members[i].address, members[i].payload);
    EXPECT_EQ(parity.has_value(), i + 1 == FEC_GROUP_SIZE);
  }
  return parity ? Bytes(parity->begin(), parity->end()) : Bytes{};
}

void write_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A parity payload written field by field.
Bytes raw_parity(const std::vector<std::uint64_t>& seqs, std::uint16_t length_xor, const Bytes& area) {
  Bytes out{static_cast<std::uint8_t>(seqs.size())};
  for (const std::uint64_t seq : seqs)
    write_u64(out, seq);
  out.push_back(static_cast<std::uint8_t>(length_xor >> 8));
  out.push_back(static_cast<std::uint8_t>(length_xor));
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

TEST(FecEncoder, WritesCountSeqsLengthXorAndPaddedXorArea) {
  std::vector<Member> members;
  for (std::uint64_t i = 0; i < 4; ++i) {
    members.push_back({i + 1, addr(static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(1000 + i)),
                       pattern(10 * (i + 1), static_cast<std::uint8_t>(i))});
  }
  const Bytes parity = parity_of(members);
  ASSERT_EQ(parity.size(), 81u);
  Bytes area(46, 0);
  for (const Member& m : members) {
    const Addr6 bytes = addr6_bytes(m.address);
    for (std::size_t i = 0; i < 6; ++i)
      area[i] ^= bytes[i];
    for (std::size_t i = 0; i < m.payload.size(); ++i)
      area[6 + i] ^= m.payload[i];
  }
  EXPECT_EQ(parity, raw_parity({1, 2, 3, 4}, 16 ^ 26 ^ 36 ^ 46, area));
  const auto listed = parse_parity_seqs(parity);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(listed->view().begin(), listed->view().end()),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(FecEncoder, SkipsOversizedPayloadsAndStartsAfreshAfterReset) {
  const std::vector<Member> members = group_of_four();
  FecEncoder encoder;
  EXPECT_FALSE(encoder.push(1, 0, pattern(1301)).has_value());
  EXPECT_FALSE(encoder.push(members[0].seq, members[0].address, members[0].payload).has_value());
  encoder.reset();
  std::optional<std::span<const std::uint8_t>> parity;
  for (const Member& m : members) {
    EXPECT_FALSE(parity.has_value());
    parity = encoder.push(m.seq, m.address, m.payload);
    if (m.seq == 102) {
      EXPECT_FALSE(encoder.push(7, 0, pattern(1301)).has_value());
    }
  }
  ASSERT_TRUE(parity.has_value());
  EXPECT_EQ(Bytes(parity->begin(), parity->end()), parity_of(members));
  EXPECT_EQ(parity->size(), 1 + 32 + 2 + 1306u);  // the largest parity of four members
}

// Three members and the parity in every arrival order rebuild the fourth exactly once.
TEST(FecDecoder, RebuildsEveryMissingMemberInEveryArrivalOrder) {
  const std::vector<Member> members = group_of_four();
  const Bytes parity = parity_of(members);
  for (std::size_t missing = 0; missing < members.size(); ++missing) {
    std::vector<int> order{-1};  // -1 is the parity
    for (int i = 0; i < 4; ++i) {
      if (static_cast<std::size_t>(i) != missing)
        order.push_back(i);
    }
    std::sort(order.begin(), order.end());
    do {
      SCOPED_TRACE(testing::Message() << "missing " << missing << " order " << order[0] << order[1] << order[2]
                                      << order[3]);
      FecDecoder decoder;
      int rebuilt_count = 0;
      int members_seen = 0;
      for (const int item : order) {
        std::optional<RebuiltPacket> rebuilt;
        if (item < 0) {
          rebuilt = decoder.on_parity(parity);
          EXPECT_EQ(decoder.pending_count(), members_seen < 3 ? 1u : 0u);
        } else {
          const Member& m = members[static_cast<std::size_t>(item)];
          rebuilt = decoder.on_data(m.seq, m.address, m.payload);
          ++members_seen;
        }
        if (rebuilt) {
          ++rebuilt_count;
          const Member& lost = members[missing];
          EXPECT_EQ(rebuilt->seq, lost.seq);
          EXPECT_EQ(rebuilt->address, addr6_bytes(lost.address));
          EXPECT_EQ(Bytes(rebuilt->payload.begin(), rebuilt->payload.end()), lost.payload);
        }
      }
      EXPECT_EQ(rebuilt_count, 1);
      EXPECT_EQ(decoder.pending_count(), 0u);
      // The rebuilt member now counts as present: the same parity again is of no use.
      EXPECT_FALSE(decoder.on_parity(parity).has_value());
      EXPECT_EQ(decoder.pending_count(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(FecDecoder, DropsUnusableParities) {
  const std::vector<Member> members = group_of_four();
  const Bytes parity = parity_of(members);
  Bytes short_parity = raw_parity({1, 2}, 0, {});
  short_parity.pop_back();
  struct Case {
    const char* name;
    Bytes parity;
  };
  const Case cases[] = {
      {"empty", {}},
      {"count 0", Bytes{0, 0, 0}},
      {"count 17", raw_parity(std::vector<std::uint64_t>(17, 5), 6, Bytes(6, 0))},
      {"shorter than 8 * count + 3", short_parity},
      {"nothing missing", parity},
  };
  EXPECT_FALSE(parse_parity_seqs(Bytes{0, 0, 0}).has_value());
  EXPECT_FALSE(parse_parity_seqs(short_parity).has_value());
  EXPECT_TRUE(parse_parity_seqs(raw_parity({1, 2}, 0, {})).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FecDecoder decoder;
    for (const Member& m : members)
      EXPECT_FALSE(decoder.on_data(m.seq, m.address, m.payload).has_value());
    EXPECT_FALSE(decoder.on_parity(c.parity).has_value());
    EXPECT_EQ(decoder.pending_count(), 0u);
  }
}

TEST(FecDecoder, ChecksLengthsAgainstTheXorArea) {
  const Addr6 address{198, 51, 100, 9, 0x0b, 0xb8};
  const std::uint64_t stored_address = addr(1, 80);
  const Addr6 stored_bytes = addr6_bytes(stored_address);
  const Bytes stored_payload = pattern(4);
  // Area as if the missing member 2 had `address` and an empty payload, next to member 1.
  Bytes area(10, 0);
  for (std::size_t i = 0; i < 6; ++i)
    area[i] = stored_bytes[i] ^ address[i];
  for (std::size_t i = 0; i < 4; ++i)
    area[6 + i] = stored_payload[i];
  struct Case {
    const char* name;
    std::uint16_t missing_length;  // the length value the parity leaves for the missing member
    std::size_t area_len;
    bool rebuilt;
  };
  const Case cases[] = {
      {"length 6 gives an empty payload", 6, 10, true},
      {"length below 6", 5, 10, false},
      {"length beyond the area", 11, 10, false},
      {"stored member longer than the area", 6, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FecDecoder decoder;
    ASSERT_FALSE(decoder.on_data(1, stored_address, stored_payload).has_value());
    const Bytes parity = raw_parity({1, 2}, static_cast<std::uint16_t>(10 ^ c.missing_length),
                                    Bytes(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(c.area_len)));
    const auto rebuilt = decoder.on_parity(parity);
    ASSERT_EQ(rebuilt.has_value(), c.rebuilt);
    EXPECT_EQ(decoder.pending_count(), 0u);
    if (rebuilt) {
      EXPECT_EQ(rebuilt->seq, 2u);
      EXPECT_EQ(rebuilt->address, address);
      EXPECT_TRUE(rebuilt->payload.empty());
    }
  }
}

TEST(FecDecoder, StoreAndPendingQueueAreBounded) {
  const Bytes payload = pattern(20);
  // Members 1 and 2 share address 0 and `payload`, so their XOR area is all zero.
  const Bytes parity_1_2 = raw_parity({1, 2}, 0, Bytes(26, 0));
  auto waiting_parity = [](std::uint64_t i) { return raw_parity({1000 + 2 * i, 1001 + 2 * i}, 0, Bytes(6, 0)); };
  auto fill_past_capacity = [&](FecDecoder& decoder) {
    for (std::uint64_t seq = 1; seq <= FEC_STORE_CAPACITY + 2; ++seq) {
      ASSERT_FALSE(decoder.on_data(seq, 0, payload).has_value());
    }
    ASSERT_EQ(decoder.stored_count(), FEC_STORE_CAPACITY);
    // The 257th and 258th packets evicted 1 and 2: two members missing, the parity waits.
    ASSERT_FALSE(decoder.on_parity(parity_1_2).has_value());
    ASSERT_EQ(decoder.pending_count(), 1u);
  };

  FecDecoder decoder;
  fill_past_capacity(decoder);
  for (std::uint64_t i = 0; i + 1 < FEC_PENDING_CAPACITY; ++i) {
    EXPECT_FALSE(decoder.on_parity(waiting_parity(i)).has_value());
  }
  EXPECT_EQ(decoder.pending_count(), FEC_PENDING_CAPACITY);
  // Still queued after 15 later parities: member 1 coming back leaves only 2 missing.
  const auto rebuilt = decoder.on_data(1, 0, payload);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->seq, 2u);
  EXPECT_EQ(Bytes(rebuilt->payload.begin(), rebuilt->payload.end()), payload);
  EXPECT_EQ(decoder.pending_count(), FEC_PENDING_CAPACITY - 1);

  // The 16th later parity pushes it out of the queue.
  FecDecoder full;
  fill_past_capacity(full);
  for (std::uint64_t i = 0; i < FEC_PENDING_CAPACITY; ++i) {
    EXPECT_FALSE(full.on_parity(waiting_parity(i)).has_value());
  }
  EXPECT_EQ(full.pending_count(), FEC_PENDING_CAPACITY);
  EXPECT_FALSE(full.on_data(1, 0, payload).has_value());
}

TEST(FecDecoder, ReplacingAStoredPacketKeepsItsPlace) {
  FecDecoder decoder;
  const Bytes payload = pattern(8);
  for (std::uint64_t seq = 1; seq <= FEC_STORE_CAPACITY; ++seq)
    ASSERT_FALSE(decoder.on_data(seq, 0, payload));
  ASSERT_FALSE(decoder.on_data(1, 0, pattern(8, 9)));                 // replaced, still the oldest
  ASSERT_FALSE(decoder.on_data(FEC_STORE_CAPACITY + 1, 0, payload));  // evicts 1
  const std::vector<Member> group{{1, 0, pattern(8, 9)}, {2, 0, payload}, {3, 0, payload}, {4, 0, payload}};
  const auto rebuilt = decoder.on_parity(parity_of(group));
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->seq, 1u);
  EXPECT_EQ(Bytes(rebuilt->payload.begin(), rebuilt->payload.end()), pattern(8, 9));
}

}  // namespace
}  // namespace qv::proto

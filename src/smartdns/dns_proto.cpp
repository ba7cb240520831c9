/*
 * Reads DNS messages and patches a few of their fields in place. Two walks share the work:
 * walk_record decodes names and reports errors, for parse_answers and prefer_a_record, while
 * walk_all_records merely skips names and stops quietly at the first record that does not fit, for
 * the EDNS size and the TTL positions. Both rely on the name readers to return the offset just
 * past a name where it stands in the record, not where a compression pointer led. Offsets count
 * from the start of the message, and lengths are checked before the bytes are read.
 */
#include "smartdns/dns_proto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/utf8.hpp"

namespace qv::smartdns {
namespace {

// Bounds the work on pointers that form a cycle.
constexpr int kMaxPointerJumps = 10;
constexpr std::size_t kFixedRecordBytes = 10;  // TYPE, CLASS, TTL, RDLENGTH

void append_lower_label(std::string& name, ByteView label) {
  if (!name.empty())
    name.push_back('.');
  for (std::uint8_t byte : label) {
    name.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
  }
}

// Offset just past the question section, or TooShort / the name reader's error.
Result<std::size_t, DnsError> skip_questions(ByteView message) {
  std::size_t offset = kHeaderSize;
  const std::uint16_t qdcount = read_u16(message, 4);
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    auto name = read_qname(message, offset);
    if (!name.has_value())
      return err(name.error());
    offset = name->end;
    if (offset + 4 > message.size())
      return err(DnsError::too_short(message.size()));
    offset += 4;
  }
  return offset;
}

// Positions instead of copied bytes, so that prefer_a_record can exchange data inside the message.
// A record at 40 whose name is a two-byte pointer has its type at 42 and its data at 52; with four
// data bytes the next record starts at 56.
struct RecordSpan {
  std::size_t name_start;
  std::size_t fixed_start;  // TYPE
  std::size_t rdata_start;
  std::uint16_t rdlength;
};

// Walks one resource record starting at `offset`; TooShort when it does not fit into the message.
Result<RecordSpan, DnsError> walk_record(ByteView message, std::size_t offset) {
  auto name = read_qname(message, offset);
  if (!name.has_value())
    return err(name.error());
  const std::size_t fixed = name->end;
  if (fixed + kFixedRecordBytes > message.size())
    return err(DnsError::too_short(message.size()));
  const std::uint16_t rdlength = read_u16(message, fixed + 8);
  const std::size_t rdata = fixed + kFixedRecordBytes;
  if (rdata + rdlength > message.size())
    return err(DnsError::too_short(message.size()));
  return RecordSpan{offset, fixed, rdata, rdlength};
}

// Calls `visit(type, fixed_start)` for every resource record after the questions, in order, until it
// returns false or a record does not fit.
template <typename Visit>
void walk_all_records(ByteView message, Visit visit) {
  if (message.size() < kHeaderSize)
    return;
  std::size_t offset = kHeaderSize;
  for (std::uint16_t i = 0, count = read_u16(message, 4); i < count; ++i) {
    auto end = skip_name(message, offset);
    if (!end.has_value() || *end + 4 > message.size())
      return;
    offset = *end + 4;
  }
  // Three 16-bit counts can add up to 196,605, so the sum and the index need a wider type.
  const unsigned records = unsigned{read_u16(message, 6)} + read_u16(message, 8) + read_u16(message, 10);
  for (unsigned i = 0; i < records; ++i) {
    auto fixed = skip_name(message, offset);
    if (!fixed.has_value() || *fixed + kFixedRecordBytes > message.size())
      return;
    const std::size_t next = *fixed + kFixedRecordBytes + read_u16(message, *fixed + 8);
    // The whole record is known to fit before the visitor is called, so a visitor may read the ten
    // fixed bytes unchecked.
    if (next > message.size() || !visit(read_u16(message, *fixed), *fixed))
      return;
    offset = next;
  }
}

}  // namespace

std::string DnsError::message() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("DNS packet too short: expected at least 12 bytes, got {}", length);
    case Kind::InvalidQname: return "Invalid QNAME encoding";
    case Kind::PointerLoop: return "QNAME pointer loop or out of bounds offset";
    case Kind::BufferOverflow: return "Buffer overflow while building response";
  }
  return {};
}

// Collects labels until a zero byte, following compression pointers. For a name at 40 that is just
// the bytes C0 0C, reading goes on at 12 but the returned end is 42, where the record continues.
Result<QName, DnsError> read_qname(ByteView message, std::size_t start) {
  std::size_t offset = start;
  int jumps = 0;
  std::optional<std::size_t> saved_end;
  std::string name;
  for (;;) {
    if (offset >= message.size())
      return err(DnsError{DnsError::Kind::InvalidQname});
    const std::uint8_t length = message[offset];
    // skip_name draws the line between label and pointer at the same value, so both agree on where
    // a name ends.
    if (length < 0xC0) {
      if (length == 0)
        return QName{std::move(name), saved_end.value_or(offset + 1)};
      if (offset + 1 + length > message.size())
        return err(DnsError{DnsError::Kind::InvalidQname});
      const ByteView label = message.subspan(offset + 1, length);
      if (!qv::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(label.data()), label.size())))
        return err(DnsError{DnsError::Kind::InvalidQname});
      append_lower_label(name, label);
      offset += 1 + length;
      continue;
    }
    if (offset + 1 >= message.size())
      return err(DnsError{DnsError::Kind::InvalidQname});
    // Only the first pointer fixes the end; later ones are met elsewhere in the message.
    if (!saved_end)
      saved_end = offset + 2;
    // A pointer to itself is followed ten times and fails on the eleventh.
    if (++jumps > kMaxPointerJumps)
      return err(DnsError{DnsError::Kind::PointerLoop});
    // The low six bits of the first byte are the high part of the offset: C1 02 gives 1 * 256 + 2
    // = 258.
    const std::size_t target = static_cast<std::size_t>(length & 0x3F) * 256 + message[offset + 1];
    if (target >= message.size())
      return err(DnsError{DnsError::Kind::PointerLoop});
    offset = target;
  }
}

// Reads the header and the first question; further questions are counted in qdcount but not
// parsed. A message with no question is reported as TooShort as well. question_end lets
// header_only_answer copy exactly the header and that question.
Result<DnsQuery, DnsError> parse_query(ByteView message) {
  if (message.size() < kHeaderSize || read_u16(message, 4) == 0)
    return err(DnsError::too_short(message.size()));
  DnsQuery query;
  query.id = read_u16(message, 0);
  query.flags = read_u16(message, 2);
  query.qdcount = read_u16(message, 4);
  query.ancount = read_u16(message, 6);
  query.nscount = read_u16(message, 8);
  query.arcount = read_u16(message, 10);
  auto name = read_qname(message, kHeaderSize);
  if (!name.has_value())
    return err(name.error());
  if (name->end + 4 > message.size())
    return err(DnsError::too_short(message.size()));
  query.name = std::move(name->name);
  query.qtype = read_u16(message, name->end);
  query.qclass = read_u16(message, name->end + 2);
  query.question_end = name->end + 4;
  return query;
}

Result<std::vector<DnsRecord>, DnsError> parse_answers(ByteView message) {
  if (message.size() < kHeaderSize)
    return err(DnsError::too_short(message.size()));
  const std::uint16_t ancount = read_u16(message, 6);
  std::vector<DnsRecord> records;
  // Returns before the questions are read, so a malformed question goes unnoticed when there are
  // no answers.
  if (ancount == 0)
    return records;
  auto offset = skip_questions(message);
  if (!offset.has_value())
    return err(offset.error());
  std::size_t next = *offset;
  // A message that ends exactly between two records yields the records so far, even if ancount
  // promised more; one that ends inside a record is an error and yields none.
  for (std::uint16_t i = 0; i < ancount && next < message.size(); ++i) {
    auto span = walk_record(message, next);
    if (!span.has_value())
      return err(span.error());
    DnsRecord record;
    // Dereferenced without a test because walk_record has already read this same name
    // successfully.
    record.name = read_qname(message, span->name_start)->name;
    record.rtype = read_u16(message, span->fixed_start);
    record.rclass = read_u16(message, span->fixed_start + 2);
    record.ttl = read_u32(message, span->fixed_start + 4);
    const ByteView rdata = message.subspan(span->rdata_start, span->rdlength);
    // An address record whose length does not match its type falls through to Other with its raw
    // bytes.
    if (record.rtype == kTypeA && rdata.size() == 4) {
      record.data = record::A{asio::ip::address_v4({rdata[0], rdata[1], rdata[2], rdata[3]})};
    } else if (record.rtype == kTypeAaaa && rdata.size() == 16) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy(rdata.begin(), rdata.end(), bytes.begin());
      record.data = record::Aaaa{asio::ip::address_v6(bytes)};
    } else if (record.rtype == kTypeCname) {
      // Read from the whole message, not from rdata, since the target may point back to earlier
      // names. The next record is still found through rdlength.
      auto target = read_qname(message, span->rdata_start);
      if (!target.has_value())
        return err(target.error());
      record.data = record::Cname{std::move(target->name)};
    } else {
      record.data = record::Other{std::vector<std::uint8_t>(rdata.begin(), rdata.end())};
    }
    records.push_back(std::move(record));
    next = span->rdata_start + span->rdlength;
  }
  return records;
}

// Moves the wanted address into the first A record by exchanging four data bytes: X, Y, Z with Z
// wanted becomes Z, Y, X. Names, TTLs and offsets stay put. True means an exchange was made; a
// record that does not fit gives false before anything is changed.
bool prefer_a_record(std::span<std::uint8_t> message, asio::ip::address_v4 address) {
  if (message.size() < kHeaderSize || read_u16(message, 6) < 2)
    return false;
  auto offset = skip_questions(message);
  if (!offset.has_value())
    return false;
  const auto wanted = address.to_bytes();
  std::optional<RecordSpan> first;
  std::optional<RecordSpan> match;
  std::size_t next = *offset;
  const std::uint16_t ancount = read_u16(message, 6);
  for (std::uint16_t i = 0; i < ancount && next < message.size(); ++i) {
    auto span = walk_record(message, next);
    if (!span.has_value())
      return false;
    if (read_u16(message, span->fixed_start) == kTypeA && span->rdlength == 4) {
      if (!first)
        first = *span;
      if (std::equal(wanted.begin(), wanted.end(), message.begin() + static_cast<std::ptrdiff_t>(span->rdata_start))) {
        match = *span;
      }
    }
    next = span->rdata_start + span->rdlength;
  }
  if (!first || !match || first->rdata_start == match->rdata_start)
    return false;
  // Exchanging addresses between different owners would hand one name the other's address.
  if (read_qname(message, first->name_start)->name != read_qname(message, match->name_start)->name)
    return false;
  std::swap_ranges(message.begin() + static_cast<std::ptrdiff_t>(first->rdata_start),
                   message.begin() + static_cast<std::ptrdiff_t>(first->rdata_start + 4),
                   message.begin() + static_cast<std::ptrdiff_t>(match->rdata_start));
  return true;
}

std::vector<std::uint8_t> with_transaction_id(ByteView message, std::uint16_t id) {
  // A message too short to hold an ID is copied unchanged.
  std::vector<std::uint8_t> copy(message.begin(), message.end());
  if (copy.size() >= 2)
    write_u16(copy, 0, id);
  return copy;
}

// Finds the end of a name without decoding it. A pointer ends the name and is not followed, so no
// jump limit is needed, and neither its target nor the label text is checked. A label that runs
// past the message is caught on the next turn.
Result<std::size_t, DnsError> skip_name(ByteView message, std::size_t start) {
  std::size_t offset = start;
  for (;;) {
    if (offset >= message.size())
      return err(DnsError{DnsError::Kind::InvalidQname});
    const std::uint8_t length = message[offset];
    if (length >= 0xC0) {
      if (offset + 1 >= message.size())
        return err(DnsError{DnsError::Kind::InvalidQname});
      return offset + 2;
    }
    if (length == 0)
      return offset + 1;
    offset += 1 + length;
  }
}

std::optional<std::uint16_t> edns_udp_size(ByteView message) {
  std::optional<std::uint16_t> size;
  walk_all_records(message, [&](std::uint16_t type, std::size_t fixed) {
    // OPT carries the sender's UDP payload size in the class field, two bytes after the type.
    // Returning false once it is set stops the walk at the first OPT.
    if (type == kTypeOpt)
      size = read_u16(message, fixed + 2);
    return !size;
  });
  return size;
}

std::vector<TtlField> record_ttl_fields(ByteView message) {
  std::vector<TtlField> fields;
  walk_all_records(message, [&](std::uint16_t type, std::size_t fixed) {
    // OPT uses its TTL field for the extended response code and flags, so counting it down would
    // corrupt them. For the others the TTL lies four bytes after the type. The offsets hold for
    // any copy with the same layout; a new ID or respelled name moves nothing.
    if (type != kTypeOpt)
      fields.push_back(TtlField{fixed + 4, read_u32(message, fixed + 4)});
    return true;
  });
  return fields;
}

std::vector<asio::ip::address_v4> answer_ipv4_addresses(const std::vector<DnsRecord>& records) {
  std::vector<asio::ip::address_v4> addresses;
  for (const auto& record : records) {
    if (const auto* a = std::get_if<record::A>(&record.data))
      addresses.push_back(a->address);
  }
  return addresses;
}

// The masks select ranges of the second byte: after 100, 64 to 127, as 100 & 0xC0 is 64; after
// 172, 16 to 31, as 20 & 0xF0 is 16 but 32 & 0xF0 is 32. First bytes 0 and 127 count as private
// too.
bool is_private_ipv4(asio::ip::address_v4 address) {
  const auto b = address.to_bytes();
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace qv::smartdns

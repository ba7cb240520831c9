#pragma once
// Byte-level reading and editing of DNS messages (RFC 1035 wire format). The forwarder never builds a
// message of its own: it passes the resolvers' responses on with only these edits.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qv::smartdns {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

struct DnsError {
  enum class Kind { TooShort, InvalidQname, PointerLoop, BufferOverflow };
  Kind kind;
  std::size_t length = 0;  // TooShort: the length of the whole message

  static DnsError too_short(std::size_t length) { return {Kind::TooShort, length}; }
  using formatted_by_message = void;
  std::string message() const;
  friend bool operator==(const DnsError&, const DnsError&) = default;
};

struct DnsQuery {
  std::string name;  // lower case
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
  std::size_t question_end = 0;  // just past the first question's type and class
};

namespace record {
struct A {
  asio::ip::address_v4 address;
  friend bool operator==(const A&, const A&) = default;
};
struct Aaaa {
  asio::ip::address_v6 address;
  friend bool operator==(const Aaaa&, const Aaaa&) = default;
};
struct Cname {
  std::string name;
  friend bool operator==(const Cname&, const Cname&) = default;
};
struct Other {
  std::vector<std::uint8_t> rdata;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace record

using RecordData = std::variant<record::A, record::Aaaa, record::Cname, record::Other>;

struct DnsRecord {
  std::string name;  // lower case
  RecordData data;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
};

struct QName {
  std::string name;
  std::size_t end = 0;  // offset after the name where it was written (after the first pointer, if any)
};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::size_t kHeaderSize = 12;

Result<QName, DnsError> read_qname(ByteView message, std::size_t start);
Result<DnsQuery, DnsError> parse_query(ByteView message);
Result<std::vector<DnsRecord>, DnsError> parse_answers(ByteView message);

// Moves `address` into the first A record of the answer section by exchanging the RDATA of two A records
// of the same owner name. Returns whether the message changed; whatever cannot be walked stays untouched.
bool prefer_a_record(std::span<std::uint8_t> message, asio::ip::address_v4 address);

std::vector<std::uint8_t> with_transaction_id(ByteView message, std::uint16_t id);

// The offset just past the name at `start`, without reading it into text (a pointer ends the name).
Result<std::size_t, DnsError> skip_name(ByteView message, std::size_t start);

// The UDP payload size that a message's EDNS OPT record advertises (its CLASS field); nothing when the
// message carries no OPT record or its records cannot be walked.
std::optional<std::uint16_t> edns_udp_size(ByteView message);

// Where the TTL of each resource record of every section sits, with its value; the OPT record is left out,
// since its TTL field holds flags. Records after one that cannot be walked are not listed.
struct TtlField {
  std::size_t offset;
  std::uint32_t ttl;
  friend bool operator==(const TtlField&, const TtlField&) = default;
};
std::vector<TtlField> record_ttl_fields(ByteView message);
std::vector<asio::ip::address_v4> answer_ipv4_addresses(const std::vector<DnsRecord>& records);
bool is_private_ipv4(asio::ip::address_v4 address);

// Header fields that the forwarder looks at besides the codec's readers.
inline std::uint16_t read_u16(ByteView message, std::size_t offset) {
  return static_cast<std::uint16_t>(message[offset] << 8 | message[offset + 1]);
}
inline std::uint32_t read_u32(ByteView message, std::size_t offset) {
  return static_cast<std::uint32_t>(read_u16(message, offset)) << 16 | read_u16(message, offset + 2);
}
inline void write_u16(std::span<std::uint8_t> message, std::size_t offset, std::uint16_t value) {
  message[offset] = static_cast<std::uint8_t>(value >> 8);
  message[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}
inline void write_u32(std::span<std::uint8_t> message, std::size_t offset, std::uint32_t value) {
  write_u16(message, offset, static_cast<std::uint16_t>(value >> 16));
  write_u16(message, offset + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}
inline bool is_response(std::uint16_t flags) { return (flags & 0x8000) != 0; }
inline unsigned opcode(std::uint16_t flags) { return (flags >> 11) & 0x0F; }
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline bool is_truncated(std::uint16_t flags) { return (flags & kFlagTruncated) != 0; }
inline unsigned rcode(std::uint16_t flags) { return flags & 0x000F; }

}  // namespace qv::smartdns

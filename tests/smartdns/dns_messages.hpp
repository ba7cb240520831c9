#pragma once
// Builds DNS messages byte by byte for the tests, including the malformed ones a real resolver never sends.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qv::smartdns::testing {

using Bytes = std::vector<std::uint8_t>;

class Message {
 public:
  Message& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Message& u16(std::uint16_t value) { return u8(static_cast<std::uint8_t>(value >> 8)).u8(value & 0xFF); }
  Message& u32(std::uint32_t value) { return u16(static_cast<std::uint16_t>(value >> 16)).u16(value & 0xFFFF); }
  Message& raw(std::initializer_list<std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  Message& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qdcount, std::uint16_t ancount,
                  std::uint16_t nscount = 0, std::uint16_t arcount = 0) {
    return u16(id).u16(flags).u16(qdcount).u16(ancount).u16(nscount).u16(arcount);
  }
  // Labels of a dotted name and the terminating zero ("" is the root).
  Message& name(std::string_view dotted) {
    labels(dotted);
    return u8(0);
  }
  // Labels without the terminating zero, to be followed by a pointer.
  Message& labels(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      u8(static_cast<std::uint8_t>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return *this;
  }
  Message& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
  Message& question(std::string_view dotted, std::uint16_t qtype, std::uint16_t qclass = 1) {
    return name(dotted).u16(qtype).u16(qclass);
  }
  // A record owned by the name at `owner` (a compression pointer).
  Message& record(std::uint16_t owner, std::uint16_t type, std::uint32_t ttl, const Bytes& rdata) {
    pointer(owner).u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(rdata.size()));
    bytes_.insert(bytes_.end(), rdata.begin(), rdata.end());
    return *this;
  }
  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

inline Bytes query(std::uint16_t id, std::string_view name, std::uint16_t qtype, std::uint16_t flags = 0x0100) {
  return Message().header(id, flags, 1, 0).question(name, qtype);
}

// A query with an EDNS OPT record that advertises `udp_size`, as dig and kdig send by default.
inline Bytes edns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype, std::uint16_t udp_size) {
  return Message().header(id, 0x0120, 1, 0, 0, 1).question(name, qtype).u8(0).u16(41).u16(udp_size).u32(0).u16(0);
}

}  // namespace qv::smartdns::testing

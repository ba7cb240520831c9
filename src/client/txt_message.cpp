#include "client/txt_message.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "proto/byte_order.hpp"

namespace qv::client {
namespace {

constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kFixedRecordPart = 10;  // type, class, TTL, data length

// Does no bounds check: the caller must know that two bytes exist at the offset.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return proto::be::load<std::uint16_t>(bytes.data() + offset);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  std::uint8_t bytes[2];
  proto::be::store(bytes, value);
  out.insert(out.end(), bytes, bytes + 2);
}

// Past a name: labels up to and including the zero byte, or up to a two-byte compression pointer, which
// also ends the name (after labels too). May run past the end; callers compare with the size.
std::size_t skip_name(std::span<const std::uint8_t> message, std::size_t pos) {
  // A step over a label moves at least two bytes and pointers are not followed, so a malformed
  // name cannot loop forever.
  while (pos < message.size()) {
    const std::uint8_t length = message[pos];
    if (length == 0) {
      return pos + 1;
    }
    if (length >= 0xC0) {
      return pos + 2;
    }
    pos += 1 + length;
  }
  return pos;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_txt_query(std::string_view name, std::uint16_t id) {
  // The encoded name is two bytes longer than its text, for the first length byte and the closing
  // zero, so 253 characters reach the DNS limit of 255.
  if (name.empty() || name.size() > 253) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> query;
  query.reserve(64);
  put_u16(query, id);
  // The flags ask only for recursion. The four counts after them announce one question and no
  // other records.
  put_u16(query, 0x0100);
  put_u16(query, 1);
  put_u16(query, 0);
  put_u16(query, 0);
  put_u16(query, 0);
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // An empty label would encode as the zero byte that ends the name, so leading, doubled and
    // trailing dots are refused: "a.b." yields no query.
    if (label.empty() || label.size() > 63) {
      return std::nullopt;
    }
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) {
      break;
    }
    name.remove_prefix(dot + 1);
  }
  query.push_back(0);
  put_u16(query, kTypeTxt);
  put_u16(query, kClassIn);
  return query;
}

bool answers_query(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> query) {
  if (datagram.size() < query.size() || query.size() < kHeaderSize) {
    return false;
  }
  const bool is_response = (datagram[2] & 0x80) != 0;
  const int opcode = (datagram[2] >> 3) & 0x0F;
  if (u16_at(datagram, 0) != u16_at(query, 0) || !is_response || opcode != 0 || u16_at(datagram, 4) != 1) {
    return false;
  }
  const auto question = query.subspan(kHeaderSize);
  return equals_ignoring_ascii_case(question, datagram.subspan(kHeaderSize, question.size()));
}

std::uint8_t response_code(std::span<const std::uint8_t> answer) { return answer[3] & 0x0F; }

Result<std::string, std::string> read_txt_answer(std::span<const std::uint8_t> answer) {
  const std::size_t n = answer.size();
  if (n <= 11) {
    return qv::err(std::string("Response too short"));
  }
  const std::uint16_t answer_count = u16_at(answer, 6);
  if (answer_count == 0) {
    return qv::err(std::string("No TXT answer returned"));
  }
  // For the name "a.bc" the encoded name takes 6 bytes from offset 12, so the first answer record
  // starts at 22.
  std::size_t pos = skip_name(answer, kHeaderSize) + 4;  // and the question's type and class
  for (std::uint16_t record = 0; record < answer_count && pos < n; ++record) {
    pos = skip_name(answer, pos);
    // A name that ran past the end is caught here too, before the fixed fields are read.
    if (pos + kFixedRecordPart > n) {
      break;
    }
    const std::uint16_t type = u16_at(answer, pos);
    const std::size_t data_length = u16_at(answer, pos + 8);
    const std::size_t data = pos + kFixedRecordPart;
    const std::size_t end = data + data_length;
    if (end > n) {
      break;
    }
    // The string must lie inside its own record: a length byte that reaches into the next record would
    // hand that record's bytes out as text.
    if (type == kTypeTxt && data_length >= 1 && 1 + std::size_t{answer[data]} <= data_length) {
      const auto* first = reinterpret_cast<const char*>(answer.data() + data + 1);
      return decode_utf8_lossy(std::string_view(first, answer[data]));
    }
    // Records of another type, such as a CNAME ahead of the TXT record, are stepped over by their
    // data length.
    pos = end;
  }
  return qv::err(std::string("TXT data not found in response"));
}

}  // namespace qv::client

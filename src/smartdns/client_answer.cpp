#include "smartdns/client_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/text.hpp"

namespace qv::smartdns {
namespace {

// The header of `response` with TC set and the client's question, nothing else.
void truncated_answer(ByteView response, const ClientQuestion& client, Bytes& out) {
  out.assign(kHeaderSize, 0);
  write_u16(out, 0, client.id);
  write_u16(out, 2, static_cast<std::uint16_t>(read_u16(response, 2) | kFlagTruncated));
  write_u16(out, 4, 1);
  out.insert(out.end(), client.question.begin(), client.question.end());
}

// Writes the client's spelling of the question name over the response's, when the response's question is
// the same name written the same way apart from case (so the length cannot change).
void restore_spelling(Bytes& out, const ClientQuestion& client) {
  const ByteView name = client.question.first(client.question.size() - 4);
  if (out.size() < kHeaderSize + client.question.size() || read_u16(out, 4) == 0)
    return;
  const auto written = std::span(out).subspan(kHeaderSize, name.size());
  if (equals_ignoring_ascii_case(name, written)) {
    std::copy(name.begin(), name.end(), written.begin());
  }
}

}  // namespace

std::size_t udp_answer_limit(std::optional<std::uint16_t> edns_size) {
  if (!edns_size)
    return kUdpLimitWithoutEdns;
  return std::clamp<std::size_t>(*edns_size, kUdpLimitWithoutEdns, kMaxUdpLimit);
}

bool answer_for_client(ByteView response, const ClientQuestion& client, Bytes& out) {
  if (response.size() > client.limit) {
    truncated_answer(response, client, out);
    return false;
  }
  out.assign(response.begin(), response.end());
  if (out.size() >= kHeaderSize) {
    write_u16(out, 0, client.id);
    restore_spelling(out, client);
  }
  return true;
}

void cached_answer_for_client(const CacheEntry& entry, bool stale, CacheClock::time_point now,
                              const ClientQuestion& client, Bytes& out) {
  if (!answer_for_client(entry.response, client, out))
    return;  // truncated: no records left to count down
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.inserted_at).count();
  const auto elapsed = static_cast<std::uint32_t>(std::clamp<long long>(age, 0, UINT32_MAX));
  for (const auto& field : entry.ttl_fields) {
    const std::uint32_t left = field.ttl > elapsed ? field.ttl - elapsed : 0;
    write_u32(out, field.offset, stale ? kStaleAnswerTtl : std::max(left, CacheEntry::kMinTtl));
  }
}

Bytes header_only_answer(ByteView query, const DnsQuery& parsed, std::uint16_t flags) {
  Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(parsed.question_end));
  write_u16(answer, 2, flags);
  std::fill(answer.begin() + 4, answer.begin() + kHeaderSize, std::uint8_t{0});
  write_u16(answer, 4, 1);
  return answer;
}

}  // namespace qv::smartdns

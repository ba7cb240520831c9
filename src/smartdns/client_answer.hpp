#pragma once
// What one client gets back. An answer, whether from the upstreams or from the cache, goes out with the
// client's transaction ID and its own spelling of the question name (a resolver in front that randomises
// the case of its names checks it), and when it is larger than the client takes, as a truncated answer
// that tells the client to ask again over TCP.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "smartdns/answer_cache.hpp"
#include "smartdns/dns_proto.hpp"

namespace qv::smartdns {

inline constexpr std::size_t kUdpLimitWithoutEdns = 512;
inline constexpr std::size_t kMaxUdpLimit = 4096;
inline constexpr std::size_t kTcpLimit = 65535;  // what a two-byte frame length can carry
inline constexpr std::uint32_t kStaleAnswerTtl = 30;

// The largest UDP answer a client takes: 512 bytes without EDNS, else the size it advertised, kept within
// 512 and 4096 bytes.
std::size_t udp_answer_limit(std::optional<std::uint16_t> edns_size);

struct ClientQuestion {
  std::uint16_t id = 0;
  ByteView question;  // the client's question section as it wrote it: name, type and class
  std::size_t limit = 0;
};

// `response` as `client` gets it, into `out`. A response over the client's limit becomes its header with
// TC set and the client's question, without records; then the result is false.
bool answer_for_client(ByteView response, const ClientQuestion& client, Bytes& out);

// A cached entry as `client` gets it: as answer_for_client, with every TTL counted down by the whole
// seconds the entry has been cached, not below the cache's floor of 5 s; a stale entry's TTLs are all 30 s.
void cached_answer_for_client(const CacheEntry& entry, bool stale, CacheClock::time_point now,
                              const ClientQuestion& client, Bytes& out);

// An answer of only the query's header and first question: its ID, `flags`, counts 1, 0, 0, 0.
Bytes header_only_answer(ByteView query, const DnsQuery& parsed, std::uint16_t flags);

}  // namespace qv::smartdns

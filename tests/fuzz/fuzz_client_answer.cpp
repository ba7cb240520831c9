// Feeds an arbitrary client query and upstream response to what turns a response into the answer one
// client gets: the EDNS reader, the TTL fields, the truncation for the client's limit, the spelling and
// the TTL count-down of a cached entry. The first byte splits the input: that many bytes (times two) of
// query, the rest response.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "smartdns/client_answer.hpp"

using namespace qv::smartdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t query_size = std::min<std::size_t>(std::size_t{data[0]} * 2, size - 1);
  const Bytes query(data + 1, data + 1 + query_size);
  const Bytes response(data + 1 + query_size, data + size);

  for (const auto& field : record_ttl_fields(response)) {
    if (field.offset + 4 > response.size())
      std::abort();
  }
  auto parsed = parse_query(query);
  if (!parsed.has_value())
    return 0;
  const ClientQuestion client{parsed->id, ByteView(query).subspan(kHeaderSize, parsed->question_end - kHeaderSize),
                              udp_answer_limit(edns_udp_size(query))};
  const CacheEntry entry(response, 30, CacheClock::now() - std::chrono::seconds(data[0]));
  Bytes out;
  for (bool stale : {false, true}) {
    const bool whole = response.size() <= client.limit;
    cached_answer_for_client(entry, stale, CacheClock::now(), client, out);
    if (whole && out.size() != response.size())
      std::abort();  // nothing but bytes in place is edited
    if (!whole && out.size() != kHeaderSize + client.question.size())
      std::abort();  // header and question only
  }
  return 0;
}

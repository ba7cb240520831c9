// Parity payloads come from the relays: parsing and repair must survive any bytes.
// The input is a sequence of operations: [kind][seq][length][length bytes]; kind bit 0 picks
// on_parity over on_data, so members and parities of few sequence numbers meet in the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/fec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::proto;
  FecDecoder decoder;
  FecEncoder encoder;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at];
    const std::uint64_t seq = data[at + 1] % 24;
    const std::size_t length = std::min<std::size_t>(data[at + 2] * 6u, size - at - 3);
    const std::span<const std::uint8_t> bytes(data + at + 3, length);
    at += 3 + length;

    std::optional<RebuiltPacket> rebuilt;
    if ((kind & 1) != 0) {
      (void)parse_parity_seqs(bytes);
      rebuilt = decoder.on_parity(bytes);
    } else {
      rebuilt = decoder.on_data(seq, kind >> 1, bytes);
      if (const auto parity = encoder.push(seq, kind >> 1, bytes)) {
        rebuilt = decoder.on_parity(*parity);
      }
    }
    if (rebuilt && rebuilt->payload.size() >= size)
      std::abort();
    if (decoder.stored_count() > FEC_STORE_CAPACITY || decoder.pending_count() > FEC_PENDING_CAPACITY)
      std::abort();
  }
  return 0;
}

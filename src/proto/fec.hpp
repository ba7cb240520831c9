#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/packet.hpp"

// XOR parity over groups of four data packets. Each member contributes its 6-byte address and its payload,
// so a rebuilt packet also names the game-server endpoint it came from. Relays use the same format.
namespace qv::proto {

inline constexpr std::size_t FEC_GROUP_SIZE = 4;
inline constexpr std::size_t FEC_ADDR_SIZE = 6;
inline constexpr std::size_t FEC_MAX_MEMBER_PAYLOAD = 1300;  // longer payloads are sent without parity
inline constexpr std::size_t FEC_MAX_PARITY_MEMBERS = 16;
inline constexpr std::size_t FEC_STORE_CAPACITY = 256;
inline constexpr std::size_t FEC_PENDING_CAPACITY = 16;
inline constexpr std::size_t FEC_MAX_XOR_AREA = FEC_MAX_MEMBER_PAYLOAD + FEC_ADDR_SIZE;               // 1306
inline constexpr std::size_t FEC_MAX_PARITY_PAYLOAD = 1 + 8 * FEC_GROUP_SIZE + 2 + FEC_MAX_XOR_AREA;  // 1341

// Builds the parity of the open group of one destination. Fixed buffers: allocates nothing.
class FecEncoder {
 public:
  // Adds one data packet (`address` in destination_addr6 form). After the fourth member it returns the
  // parity payload, valid until the next push or reset. A payload above 1300 bytes is not added.
  std::optional<std::span<const std::uint8_t>> push(std::uint64_t seq, std::uint64_t address,
                                                    std::span<const std::uint8_t> payload) noexcept;
  // Abandons the open group.
  void reset() noexcept;

 private:
  std::array<std::uint64_t, FEC_GROUP_SIZE> group_seqs_{};
  std::size_t group_count_ = 0;
  std::array<std::uint8_t, FEC_MAX_XOR_AREA> xor_buf_{};
  std::size_t xor_buf_used_ = 0;  // the longest (payload length + 6) of the open group
  std::uint16_t xor_len_ = 0;
  std::array<std::uint8_t, FEC_MAX_PARITY_PAYLOAD> parity_{};
};

// The member sequence numbers listed in a parity payload, in their order.
struct ParityMembers {
  std::array<std::uint64_t, FEC_MAX_PARITY_MEMBERS> seqs{};
  std::size_t count = 0;

  std::span<const std::uint64_t> view() const noexcept { return {seqs.data(), count}; }
  bool contains(std::uint64_t seq) const noexcept;
};

// Nothing for an empty payload, a count of 0 or above 16, or a payload shorter than 8 * count + 3 bytes.
std::optional<ParityMembers> parse_parity_seqs(std::span<const std::uint8_t> parity) noexcept;

// A packet rebuilt from parity. `payload` points into the decoder's store and stays valid until the next
// call on that decoder.
struct RebuiltPacket {
  std::uint64_t seq = 0;
  Addr6 address{};
  std::span<const std::uint8_t> payload;
};

enum class RebuildOutcome { Rebuilt, NotYet, Useless };

// Rebuilds a single lost packet of a group from its parity and the other members, for one receive session.
// Bounded store: the last 256 data packets and 16 parities that could not be used yet, in slots that keep
// their buffers, so a decoder that has warmed up allocates nothing per packet.
class FecDecoder {
 public:
  FecDecoder() = default;

  std::optional<RebuiltPacket> on_data(std::uint64_t seq, std::uint64_t address, std::span<const std::uint8_t> payload);
  std::optional<RebuiltPacket> on_parity(std::span<const std::uint8_t> parity);

  std::size_t stored_count() const noexcept { return stored_count_; }
  std::size_t pending_count() const noexcept { return pending_count_; }

 private:
  struct StoredPacket {
    Addr6 address{};
    std::vector<std::uint8_t> payload;
  };

  // Index of `seq` in the store ring, or nothing.
  std::optional<std::size_t> find_stored(std::uint64_t seq) const noexcept;
  std::size_t store(std::uint64_t seq, const Addr6& address, std::span<const std::uint8_t> payload);
  RebuildOutcome try_rebuild(std::span<const std::uint8_t> parity, RebuiltPacket& rebuilt);
  void add_pending(std::span<const std::uint8_t> parity);
  void remove_pending(std::size_t position) noexcept;

  // Store ring: slot (oldest_ + i) % capacity holds the i-th oldest stored packet.
  std::array<std::uint64_t, FEC_STORE_CAPACITY> stored_seqs_{};
  std::array<StoredPacket, FEC_STORE_CAPACITY> stored_{};
  std::size_t oldest_ = 0;
  std::size_t stored_count_ = 0;

  // Pending parities, oldest first; entries move by swapping buffers, never by copying.
  std::array<std::vector<std::uint8_t>, FEC_PENDING_CAPACITY> pending_{};
  std::size_t pending_count_ = 0;

  std::vector<std::uint8_t> work_;  // XOR area of the parity being tried
};

}  // namespace qv::proto

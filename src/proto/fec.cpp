/*
 * Recovers a single lost packet per group by XOR parity. The encoder folds each packet's address,
 * payload and length into running XORs and emits a parity when the group is full. The decoder
 * keeps recent packets in a ring and XORs the ones it holds out of a parity, leaving the missing
 * one. Parities that still lack two or more packets wait in a pending list and are tried again as
 * data arrives.
 */
#include "proto/fec.hpp"

#include <algorithm>

#include "proto/byte_order.hpp"

namespace qv::proto {
namespace {

constexpr std::size_t SEQS_AT = 1;

// A parity is a count byte, the 8-byte sequence numbers, a 2-byte XOR of lengths and the XOR area.
// With a count of 4, the lengths start at 1 + 32 = 33 and the area at 35.
std::size_t length_xor_at(std::size_t count) noexcept { return SEQS_AT + 8 * count; }
std::size_t xor_area_at(std::size_t count) noexcept { return length_xor_at(count) + 2; }

// The target must have room for the whole source; nothing is checked here.
void xor_into(std::uint8_t* target, std::span<const std::uint8_t> source) noexcept {
  for (std::size_t i = 0; i < source.size(); ++i) {
    target[i] ^= source[i];
  }
}

// Copies `bytes` into a slot buffer; the buffer is sized once for the largest payload, so a warmed-up
// slot never allocates again.
void copy_into_slot(std::vector<std::uint8_t>& slot, std::span<const std::uint8_t> bytes) {
  if (slot.capacity() < MAX_PAYLOAD) {
    slot.reserve(MAX_PAYLOAD);
  }
  slot.assign(bytes.begin(), bytes.end());
}

}  // namespace

// An oversized payload is left out and does not disturb the open group. The returned span points
// into the encoder's own parity buffer, so it must be used before a later group completes.
std::optional<std::span<const std::uint8_t>> FecEncoder::push(std::uint64_t seq, std::uint64_t address,
                                                              std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() > FEC_MAX_MEMBER_PAYLOAD) {
    return std::nullopt;
  }
  const std::size_t member_len = payload.size() + FEC_ADDR_SIZE;
  xor_buf_used_ = std::max(xor_buf_used_, member_len);  // bytes beyond the used part are still zero
  xor_into(xor_buf_.data(), addr6_bytes(address));
  xor_into(xor_buf_.data() + FEC_ADDR_SIZE, payload);
  xor_len_ ^= static_cast<std::uint16_t>(member_len);
  group_seqs_[group_count_++] = seq;
  if (group_count_ < FEC_GROUP_SIZE) {
    return std::nullopt;
  }
  parity_[0] = static_cast<std::uint8_t>(FEC_GROUP_SIZE);
  for (std::size_t i = 0; i < FEC_GROUP_SIZE; ++i) {
    be::store(parity_.data() + SEQS_AT + 8 * i, group_seqs_[i]);
  }
  be::store(parity_.data() + length_xor_at(FEC_GROUP_SIZE), xor_len_);
  // Shorter members count as zero-padded, so the area is only as long as the group's longest
  // member.
  std::copy_n(xor_buf_.begin(), xor_buf_used_, parity_.begin() + xor_area_at(FEC_GROUP_SIZE));
  const std::size_t parity_len = xor_area_at(FEC_GROUP_SIZE) + xor_buf_used_;
  // The reset must follow the copy and the length calculation, since it clears both the XOR buffer
  // and its used size.
  reset();
  return std::span<const std::uint8_t>(parity_.data(), parity_len);
}

void FecEncoder::reset() noexcept {
  // Clearing just the used part is enough because bytes beyond it are never written, but it must
  // happen before the used size is zeroed.
  std::fill_n(xor_buf_.begin(), xor_buf_used_, std::uint8_t{0});
  xor_buf_used_ = 0;
  xor_len_ = 0;
  group_count_ = 0;
}

bool ParityMembers::contains(std::uint64_t seq) const noexcept {
  const auto members = view();
  return std::find(members.begin(), members.end(), seq) != members.end();
}

std::optional<ParityMembers> parse_parity_seqs(std::span<const std::uint8_t> parity) noexcept {
  if (parity.empty()) {
    return std::nullopt;
  }
  const std::size_t count = parity[0];
  // The count limit protects the fixed sequence array, and the size check guarantees that the
  // sequence numbers and length field can be read.
  if (count == 0 || count > FEC_MAX_PARITY_MEMBERS || parity.size() < xor_area_at(count)) {
    return std::nullopt;
  }
  ParityMembers members;
  members.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    members.seqs[i] = be::load<std::uint64_t>(parity.data() + SEQS_AT + 8 * i);
  }
  return members;
}

std::optional<RebuiltPacket> FecDecoder::on_data(std::uint64_t seq, std::uint64_t address,
                                                 std::span<const std::uint8_t> payload) {
  // The packet is stored before the pending parities are tried, so that they can find it.
  store(seq, addr6_bytes(address), payload);
  for (std::size_t position = 0; position < pending_count_;) {
    const std::optional<ParityMembers> members = parse_parity_seqs(pending_[position]);
    if (!members || !members->contains(seq)) {
      ++position;
      continue;
    }
    RebuiltPacket rebuilt;
    switch (try_rebuild(pending_[position], rebuilt)) {
      case RebuildOutcome::Rebuilt: remove_pending(position); return rebuilt;
      case RebuildOutcome::Useless: remove_pending(position); return std::nullopt;
      case RebuildOutcome::NotYet: ++position; break;
    }
  }
  return std::nullopt;
}

std::optional<RebuiltPacket> FecDecoder::on_parity(std::span<const std::uint8_t> parity) {
  RebuiltPacket rebuilt;
  switch (try_rebuild(parity, rebuilt)) {
    case RebuildOutcome::Rebuilt: return rebuilt;
    // Only a parity that further data could complete is kept.
    case RebuildOutcome::NotYet: add_pending(parity); return std::nullopt;
    case RebuildOutcome::Useless: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> FecDecoder::find_stored(std::uint64_t seq) const noexcept {
  // Newest first: parities name recent packets.
  for (std::size_t i = stored_count_; i-- > 0;) {
    const std::size_t slot = (oldest_ + i) % FEC_STORE_CAPACITY;
    if (stored_seqs_[slot] == seq) {
      return slot;
    }
  }
  return std::nullopt;
}

// A known sequence number is overwritten in place and keeps its age. In a full ring of 4 with the
// oldest at slot 1, a new packet takes slot 1 and the oldest moves to 2; slot 1 is then (2 + 3) %
// 4, the newest position.
std::size_t FecDecoder::store(std::uint64_t seq, const Addr6& address, std::span<const std::uint8_t> payload) {
  std::optional<std::size_t> slot = find_stored(seq);
  if (!slot) {
    if (stored_count_ < FEC_STORE_CAPACITY) {
      slot = (oldest_ + stored_count_++) % FEC_STORE_CAPACITY;
    } else {
      // The new packet takes the oldest one's slot, which becomes the newest position of the ring.
      slot = oldest_;
      oldest_ = (oldest_ + 1) % FEC_STORE_CAPACITY;
    }
    stored_seqs_[*slot] = seq;
  }
  StoredPacket& entry = stored_[*slot];
  entry.address = address;
  copy_into_slot(entry.payload, payload);
  return *slot;
}

// XOR cancels itself, which also recovers the length: members of 106 and 46 bytes give 68, and 68
// XOR 106 gives back 46.
RebuildOutcome FecDecoder::try_rebuild(std::span<const std::uint8_t> parity, RebuiltPacket& rebuilt) {
  const std::optional<ParityMembers> members = parse_parity_seqs(parity);
  if (!members) {
    return RebuildOutcome::Useless;
  }
  std::uint16_t length = be::load<std::uint16_t>(parity.data() + length_xor_at(members->count));
  const std::span<const std::uint8_t> area = parity.subspan(xor_area_at(members->count));
  // Working on a copy leaves a pending parity intact for another attempt.
  copy_into_slot(work_, area);
  const std::size_t area_len = area.size();

  std::optional<std::uint64_t> missing;
  for (const std::uint64_t seq : members->view()) {
    const std::optional<std::size_t> slot = find_stored(seq);
    if (!slot) {
      if (missing) {
        return RebuildOutcome::NotYet;
      }
      missing = seq;
      continue;
    }
    const StoredPacket& member = stored_[*slot];
    const std::size_t member_len = member.payload.size() + FEC_ADDR_SIZE;
    // A true member cannot be longer than the area; this check also keeps the XOR below inside the
    // work buffer.
    if (member_len > area_len) {
      return RebuildOutcome::Useless;
    }
    xor_into(work_.data(), member.address);
    xor_into(work_.data() + FEC_ADDR_SIZE, member.payload);
    length ^= static_cast<std::uint16_t>(member_len);
  }
  // With no member missing there is nothing to rebuild. The length limits prevent the subtraction
  // below from wrapping and the payload from running past the area.
  if (!missing || length < FEC_ADDR_SIZE || length > area_len) {
    return RebuildOutcome::Useless;
  }
  Addr6 address{};
  std::copy_n(work_.begin(), FEC_ADDR_SIZE, address.begin());
  // The rebuilt packet is stored like a received one, so it can help complete other parities.
  const std::size_t slot =
      store(*missing, address, std::span<const std::uint8_t>(work_).subspan(FEC_ADDR_SIZE, length - FEC_ADDR_SIZE));
  rebuilt = RebuiltPacket{*missing, address, stored_[slot].payload};
  return RebuildOutcome::Rebuilt;
}

void FecDecoder::add_pending(std::span<const std::uint8_t> parity) {
  std::size_t position = pending_count_;
  if (pending_count_ == FEC_PENDING_CAPACITY) {
    // Drop the oldest: rotate its buffer to the back and reuse it for the newcomer.
    std::rotate(pending_.begin(), pending_.begin() + 1, pending_.end());
    position = FEC_PENDING_CAPACITY - 1;
  } else {
    ++pending_count_;
  }
  copy_into_slot(pending_[position], parity);
}

void FecDecoder::remove_pending(std::size_t position) noexcept {
  // Moves the removed entry behind the live ones, keeping their order and its buffer for reuse:
  // removing the first of A, B, C gives B, C, A with a count of 2.
  std::rotate(pending_.begin() + static_cast<std::ptrdiff_t>(position),
              pending_.begin() + static_cast<std::ptrdiff_t>(position) + 1,
              pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_));
  --pending_count_;
}

}  // namespace qv::proto

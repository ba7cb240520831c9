/*
 * Decides whether a sequence number is new, using the highest one accepted and a bitmap in which
 * bit i stands for highest_ - i. check() changes this state whenever it accepts, so it must run
 * once per packet: asking again about the same number gives Duplicate.
 */
#include "proto/replay_window.hpp"

namespace qv::proto {

std::string_view to_string(ReplayVerdict verdict) noexcept {
  switch (verdict) {
    case ReplayVerdict::Accepted: return "Accepted";
    case ReplayVerdict::Duplicate: return "Duplicate";
    case ReplayVerdict::TooOld: return "TooOld";
  }
  return "Unknown";
}

bool ReplayWindow::out_of_time(std::uint64_t timestamp_us, std::uint64_t now_us) noexcept {
  // A relay that sends no time, or a relay clock not yet known, skips the time test.
  if (timestamp_us == 0 || now_us == 0) {
    return false;
  }
  // The comparison before each subtraction keeps the unsigned difference from wrapping.
  const bool too_old = now_us >= timestamp_us && now_us - timestamp_us > MAX_AGE_US;
  const bool too_early = timestamp_us > now_us && timestamp_us - now_us > MAX_LEAD_US;
  return too_old || too_early;
}

ReplayVerdict ReplayWindow::check(std::uint64_t seq, std::uint64_t timestamp_us, std::uint64_t now_us) noexcept {
  // Tested first, so a packet outside the time limits leaves the window untouched.
  if (out_of_time(timestamp_us, now_us)) {
    return ReplayVerdict::TooOld;
  }
  if (!initialised_) {
    restart_at(seq);
    return ReplayVerdict::Accepted;
  }
  if (seq <= highest_) {
    const std::uint64_t distance = highest_ - seq;
    if (distance < WIDTH) {
      // Distance 70 is bit 6 of word 1.
      std::uint64_t& word = bitmap_[distance / 64];
      const std::uint64_t bit = std::uint64_t{1} << (distance % 64);
      if ((word & bit) != 0) {
        return ReplayVerdict::Duplicate;
      }
      word |= bit;
      return ReplayVerdict::Accepted;
    }
    // A low number far behind a high highest_ counts as a restarted sequence, not as an old
    // packet.
    if (seq <= RESTART_MAX_SEQ && highest_ >= RESTART_MIN_HIGHEST) {
      restart_at(seq);
      return ReplayVerdict::Accepted;
    }
    return ReplayVerdict::TooOld;
  }
  // Must run before highest_ changes, as the distance is measured from the old value.
  advance(seq - highest_);
  highest_ = seq;
  bitmap_[0] |= 1;
  return ReplayVerdict::Accepted;
}

bool ReplayWindow::accepted_at(std::size_t offset) const noexcept {
  return offset < WIDTH && ((bitmap_[offset / 64] >> (offset % 64)) & 1) != 0;
}

// Moves every bit `distance` positions towards higher indices; bits beyond the width fall off.
void ReplayWindow::advance(std::uint64_t distance) noexcept {
  if (distance >= WIDTH) {
    bitmap_.fill(0);
    return;
  }
  const std::size_t word_shift = distance / 64;
  const std::size_t bit_shift = distance % 64;
  // Goes from the top word down, so each source word is read before it is overwritten.
  for (std::size_t w = WORDS; w-- > 0;) {
    std::uint64_t moved = 0;
    if (w >= word_shift) {
      moved = bitmap_[w - word_shift] << bit_shift;
      // With bit_shift 0 the right shift would be by 64, which is undefined. Distance 70 gives
      // word 2 the bits of word 1 shifted left by 6, plus the top 6 bits of word 0.
      if (bit_shift != 0 && w > word_shift) {
        moved |= bitmap_[w - word_shift - 1] >> (64 - bit_shift);
      }
    }
    bitmap_[w] = moved;
  }
}

void ReplayWindow::restart_at(std::uint64_t seq) noexcept {
  highest_ = seq;
  bitmap_.fill(0);
  // Only `seq` itself is marked, so slightly lower numbers arriving late can still be accepted
  // once.
  bitmap_[0] = 1;
  initialised_ = true;
}

}  // namespace qv::proto

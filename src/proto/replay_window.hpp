#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Rejects received sequence numbers already accepted or too far behind the newest, and packets whose relay
// timestamp is too far from the relay clock. One window per receive session; no locking of its own.
namespace qv::proto {

enum class ReplayVerdict { Accepted, Duplicate, TooOld };

std::string_view to_string(ReplayVerdict verdict) noexcept;

class ReplayWindow {
 public:
  static constexpr std::size_t WIDTH = 2048;
  static constexpr std::uint64_t MAX_AGE_US = 5'000'000;
  static constexpr std::uint64_t MAX_LEAD_US = 2'000'000;
  // A number this small while the window is this far along means the relay restarted its numbering.
  static constexpr std::uint64_t RESTART_MAX_SEQ = 100;
  static constexpr std::uint64_t RESTART_MIN_HIGHEST = 5000;

  // Decides on one packet and records it when Accepted. A zero timestamp or now skips the time test.
  // Constant work, no allocation.
  ReplayVerdict check(std::uint64_t seq, std::uint64_t timestamp_us, std::uint64_t now_us) noexcept;
  // The time test alone: whether a packet stamped `timestamp_us` is older than MAX_AGE_US or more than
  // MAX_LEAD_US ahead of `now_us` (its verdict is then TooOld, whatever its number).
  static bool out_of_time(std::uint64_t timestamp_us, std::uint64_t now_us) noexcept;

  std::uint64_t highest() const noexcept { return highest_; }
  bool initialised() const noexcept { return initialised_; }
  // Whether sequence number highest() - offset has been accepted.
  bool accepted_at(std::size_t offset) const noexcept;

 private:
  static constexpr std::size_t WORDS = WIDTH / 64;

  void advance(std::uint64_t distance) noexcept;
  void restart_at(std::uint64_t seq) noexcept;

  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, WORDS> bitmap_{};  // bit i: highest_ - i accepted
  bool initialised_ = false;
};

}  // namespace qv::proto

template <>
struct fmt::formatter<qv::proto::ReplayVerdict> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qv::proto::ReplayVerdict verdict, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::proto::to_string(verdict), ctx);
  }
};

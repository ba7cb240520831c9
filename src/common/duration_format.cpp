/*
 * Picks the largest fitting unit, then splits the nanosecond count into whole and remainder by
 * integer division, so nothing is rounded.
 */
#include "common/duration_format.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qv {
namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  if (fraction == 0) {
    return fmt::format("{}{}", whole, unit);
  }
  // Zero-padding to the unit's width keeps the place value: 12004 ns gives fraction 4, padded to
  // "004", hence 12.004. The fraction is nonzero here, so trimming always leaves a digit.
  std::string decimals = fmt::format("{:0{}}", fraction, digits);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return fmt::format("{}.{}{}", whole, decimals, unit);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  // Negative durations print as "0ns".
  auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  constexpr std::uint64_t kMicro = 1'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (total >= kSecond) {
    return with_fraction(total / kSecond, total % kSecond, 9, "s");
  }
  if (total >= kMilli) {
    return with_fraction(total / kMilli, total % kMilli, 6, "ms");
  }
  if (total >= kMicro) {
    return with_fraction(total / kMicro, total % kMicro, 3, "\u00b5s");
  }
  return fmt::format("{}ns", total);
}

}  // namespace qv

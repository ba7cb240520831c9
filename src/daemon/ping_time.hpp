#pragma once
// The round trip that `ping` prints, in English ("time=23ms", "time<1ms") or Portuguese ("tempo=12ms").

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::daemon {

// The longest prefix made only of ASCII digits, ',' and '.'.
std::string_view collect_numeric_prefix(std::string_view text);

// The milliseconds after the first "time=" (else "time<", halved), then the same for "tempo"; a decimal
// comma reads as a point. Nothing when neither key is followed by a number.
std::optional<double> parse_ping_time_ms(std::string_view text);

// Milliseconds as the stored round trip: whole microseconds, negative as 0, too large as the largest value,
// and at least 1 so that 0 keeps meaning "none".
std::uint64_t round_trip_us(double ms);

}  // namespace qv::daemon

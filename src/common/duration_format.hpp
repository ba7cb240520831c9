#pragma once

#include <chrono>
#include <string>

namespace qv {

// The debug form used in log lines: the value in the largest of s, ms, µs and ns in which it is at least 1
// (ns for zero), with every significant decimal and no trailing zeros: "1.5s", "250ms", "12.004µs", "0ns".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace qv

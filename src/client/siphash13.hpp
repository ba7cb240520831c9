#pragma once

#include <cstdint>
#include <span>

namespace qv::client {

// SipHash-1-3 (one compression round, three finalisation rounds) of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) noexcept;

}  // namespace qv::client

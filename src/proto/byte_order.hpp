#pragma once

#include <cstddef>
#include <cstdint>

// Big-endian (wire order) loads and stores, built from shifts so they give the same bytes on every host.
namespace qv::proto::be {

template <class T>
inline T load(const std::uint8_t* in) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | in[i]);
  }
  return value;
}

template <class T>
inline void store(std::uint8_t* out, T value) noexcept {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

}  // namespace qv::proto::be

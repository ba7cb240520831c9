#pragma once
// The generated case-mapping tables behind unicode_case.hpp: one row per code point whose full mapping is
// not itself, sorted by code point.

#include <cstdint>
#include <span>

namespace qv::detail {

struct CaseMapping {
  char32_t code;
  char32_t mapped[3];
  std::uint8_t length;
};

extern const std::span<const CaseMapping> kLowerMappings;
extern const std::span<const CaseMapping> kUpperMappings;

}  // namespace qv::detail

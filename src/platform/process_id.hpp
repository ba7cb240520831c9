/*
 * Declares the lookup of this process's id as 32 bits.
 */
#pragma once

#include <cstdint>

namespace qv::platform {

std::uint32_t current_process_id();

}  // namespace qv::platform

/*
 * Returns the id that Windows gave the calling process.
 */
#include "platform/process_id.hpp"

#include <windows.h>

namespace qv::platform {

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace qv::platform

/*
 * Counts a process as elevated when its effective user is root.
 */
#include "platform/elevation.hpp"

#include <unistd.h>

namespace qv::platform {

bool process_is_elevated() { return ::geteuid() == 0; }

}  // namespace qv::platform

#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/probe_programs.hpp"

namespace qv::platform {

// Resolves `target` ("host:port", names through the system's resolver, the first address only) and times
// a TCP connect to it, closing the connection at once. From `source` when given (Linux SO_BINDTODEVICE,
// Windows the interface's address). Nothing when resolving, binding or connecting fails or `limit` passes.
std::optional<std::chrono::steady_clock::duration> time_tcp_connect(std::string_view target,
                                                                    const std::optional<ProbeSource>& source,
                                                                    std::chrono::milliseconds limit);

}  // namespace qv::platform

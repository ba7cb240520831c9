#pragma once

namespace qv::daemon {

// The target of the daemon's own log events.
inline constexpr const char* kLogTarget = "quorvantelis_daemon";

}  // namespace qv::daemon

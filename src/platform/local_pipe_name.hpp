#pragma once
// Where the daemon listens for the desktop program: the named pipe on Windows; on Linux a Unix-domain
// socket in a folder of its own, so its permissions can be checked. Programs and tests may use another.

#include <string_view>

namespace qv::platform {

#ifdef _WIN32
inline constexpr std::string_view kDaemonPipeName = R"(\\.\pipe\quorvantelis)";
#else
inline constexpr std::string_view kDaemonPipeName = "/run/quorvantelis/quorvantelis.sock";
#endif

}  // namespace qv::platform

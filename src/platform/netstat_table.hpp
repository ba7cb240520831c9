#pragma once
// The system's socket table in the form of Windows' `netstat -a -n -o -p UDP|TCP`, so one reader serves
// both systems: Windows runs netstat (no console window, output decoded as UTF-8 with replacement);
// Linux writes the same rows from /proc/net/{udp,udp6,tcp}, each socket's inode mapped to the process
// that holds it through /proc/PID/fd.

#include <optional>
#include <string>

#include "platform/process_runner.hpp"

namespace qv::platform {

enum class NetstatProtocol { Udp, Tcp };

// Nothing when the table cannot be had (netstat cannot be started).
std::optional<std::string> netstat_table(NetstatProtocol protocol, const ProcessRunner& runner);

}  // namespace qv::platform

#pragma once
// How long each outside program may run before it is killed and its run counts as a failure. Each limit
// is well above what the program needs on a slow, busy PC, and short enough that a hung program does not
// hold a lock (the routed addresses, the capture lock) or a blocking-pool thread for long.

#include <chrono>

namespace qv::platform {

// route add / delete / print, ip route: one change or read of the routing table.
inline constexpr std::chrono::milliseconds kRouteCommandLimit{10'000};
// The PowerShell query for the tunnel adapter's interface index: PowerShell's own start-up takes most of it.
inline constexpr std::chrono::milliseconds kAdapterIndexQueryLimit{20'000};
// netsh / ip giving the tunnel adapter its address and MTU, which may wait for a freshly made adapter.
inline constexpr std::chrono::milliseconds kAdapterSetupLimit{20'000};
// One pktmon step (stop, filter, start, etl2txt of a capture of a quarter of a second, filter remove).
inline constexpr std::chrono::milliseconds kPktmonCommandLimit{10'000};
// One echo request that waits one second for its reply.
inline constexpr std::chrono::milliseconds kPingLimit{5'000};
// At most 8 hops of three probes that wait 250 ms each.
inline constexpr std::chrono::milliseconds kTracertLimit{20'000};
// The socket table of a PC with many connections.
inline constexpr std::chrono::milliseconds kNetstatLimit{15'000};

}  // namespace qv::platform

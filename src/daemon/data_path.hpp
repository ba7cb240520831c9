#pragma once
// The tunnel's data path on one thread, where the interceptor can be waited on together with the route
// sockets (Linux: the TUN device and the sockets are descriptors). The thread waits on the adapter and
// both route sockets at once and serves whichever has something, one datagram of each per wake-up so
// neither can starve the other: a caught datagram is sealed and sent (the pump's step), a relay's datagram
// opened, filtered and injected into the adapter (the return path's handler). It sleeps only while none of
// them has anything, so a game's round trip wakes it about once, as it wakes a one-thread relay. Where
// they cannot be waited on together (Windows: Wintun's ring and its event, sockets on a completion port;
// an interceptor without handles) the pump and the return path's loops keep a thread each.

#include <memory>

#include "daemon/interceptor_pump.hpp"
#include "platform/readiness_wait.hpp"

namespace qv::daemon {

// The wait over the interceptor and the client's route sockets of `inputs`; nothing where they cannot be
// waited on together.
std::unique_ptr<platform::ReadinessWait> data_path_wait(const PumpInputs& inputs);

// Runs until the running flag is found cleared (the tunnel task clears it and shuts the interceptor down,
// which ends the wait), or until the adapter is gone, which ends the tunnel. Blocks the calling thread
// and allocates nothing per datagram. While it runs, nothing else may receive on the route sockets.
void run_data_path(PumpInputs inputs, platform::ReadinessWait& wait);

}  // namespace qv::daemon

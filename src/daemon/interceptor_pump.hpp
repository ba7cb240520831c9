#pragma once
// The pump: the loop on a blocking thread of its own that moves the game's caught datagrams from the
// interceptor into the tunnel, one at a time in the order caught, and the two writers of the destination
// half of LastDestination.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/ip/address_v4.hpp>

#include "client/interceptor.hpp"
#include "client/multipath_client.hpp"
#include "common/clock.hpp"
#include "daemon/daemon_state.hpp"

namespace qv::daemon {

struct PumpInputs {
  std::shared_ptr<const std::atomic<bool>> running;  // the tunnel's running flag
  std::shared_ptr<client::Interceptor> interceptor;
  std::shared_ptr<LastDestination> last_destination;
  std::shared_ptr<client::MultipathClient> client;
  // After a failing read (not after a packet the tunnel does not carry): 5 ms, so a broken adapter is not
  // polled in a tight loop.
  std::function<void()> pause_after_read_error;
};

// The pump's step, one at a time on one thread: reads the interceptor's next datagram (waiting for it
// when none is there) and sends it into the tunnel when it is the game's. Allocates nothing.
class PumpStep {
 public:
  explicit PumpStep(PumpInputs inputs);
  const PumpInputs& inputs() const { return inputs_; }
  // False once the adapter is gone: no read will ever succeed again, and the tunnel ends.
  bool read_and_send();

 private:
  PumpInputs inputs_;
  std::array<std::uint8_t, 2048> buffer_{};
  unsigned read_errors_ = 0;
};

// Reads until the running flag is found cleared (the tunnel task clears it and shuts the interceptor down,
// which makes a waiting read return), or until the adapter is gone, which ends the tunnel. Blocks the
// calling thread; allocates nothing per datagram.
void run_interceptor_pump(PumpInputs inputs);

void record_last_destination(LastDestination& last, const asio::ip::address_v4& address, MonoTime now);
void clear_last_destination(LastDestination& last);

}  // namespace qv::daemon

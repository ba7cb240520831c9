#include "daemon/interceptor_pump.hpp"

#include <array>
#include <thread>

#include "client/dispatch.hpp"
#include "client/tunnelable.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"

namespace qv::daemon {
namespace {

constexpr unsigned kLoggedReadErrors = 20;

}  // namespace

void run_interceptor_pump(PumpInputs inputs) {
  if (!inputs.pause_after_read_error) {
    inputs.pause_after_read_error = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  }
  const Clock& clock = inputs.client->clock();
  std::array<std::uint8_t, 2048> buffer{};
  unsigned read_errors = 0;
  while (inputs.running->load()) {
    auto read = inputs.interceptor->recv_intercepted(buffer);
    if (!read) {
      if (read.error().adapter_gone) {
        QV_WARN(kDaemonTarget, "The tunnel adapter is gone, so the tunnel ends: {}", read.error());
        return;
      }
      if (read_errors < kLoggedReadErrors) {
        ++read_errors;
        QV_DEBUG(kDaemonTarget, "interceptor read error: {}", read.error());
      }
      // A TCP segment or the kernel's own ICMPv6 must not hold up the game's next datagram.
      if (!read.error().packet_rejected) {
        inputs.pause_after_read_error();
      }
      continue;
    }
    const asio::ip::udp::endpoint& remote = read->remote;
    const bool tunnelable = remote.address().is_v4() && client::is_tunnelable_ipv4(remote.address().to_v4());
    QV_DEBUG(kDaemonTarget, "outbound {} bytes -> {} (tunnelable: {})", read->length, endpoint_text(remote),
             tunnelable);
    if (!tunnelable) {
      continue;
    }
    record_last_destination(*inputs.last_destination, remote.address().to_v4(), clock.steady_now());
    (void)client::dispatch_packet(*inputs.client, remote, std::span<const std::uint8_t>(buffer.data(), read->length));
  }
}

void record_last_destination(LastDestination& last, const asio::ip::address_v4& address, MonoTime now) {
  last.destination.with([&](auto& destination) { destination = LastDestination::Seen{address, now}; });
}

void clear_last_destination(LastDestination& last) {
  last.destination.with([](auto& destination) { destination.reset(); });
  last.direct_rtt_us.store(0);
}

}  // namespace qv::daemon

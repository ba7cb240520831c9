#include "daemon/interceptor_pump.hpp"

#include <thread>

#include "client/dispatch.hpp"
#include "client/tunnelable.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"

namespace qv::daemon {
namespace {

constexpr unsigned kLoggedReadErrors = 20;

}  // namespace

PumpStep::PumpStep(PumpInputs inputs) : inputs_(std::move(inputs)) {
  if (!inputs_.pause_after_read_error) {
    inputs_.pause_after_read_error = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  }
}

bool PumpStep::read_and_send() {
  auto read = inputs_.interceptor->recv_intercepted(buffer_);
  if (!read) {
    if (read.error().adapter_gone) {
      QV_WARN(kDaemonTarget, "The tunnel adapter is gone, so the tunnel ends: {}", read.error());
      return false;
    }
    if (read_errors_ < kLoggedReadErrors) {
      ++read_errors_;
      QV_DEBUG(kDaemonTarget, "interceptor read error: {}", read.error());
    }
    // A TCP segment or the kernel's own ICMPv6 must not hold up the game's next datagram.
    if (!read.error().packet_rejected) {
      inputs_.pause_after_read_error();
    }
    return true;
  }
  const asio::ip::udp::endpoint& remote = read->remote;
  const bool tunnelable = remote.address().is_v4() && client::is_tunnelable_ipv4(remote.address().to_v4());
  QV_DEBUG(kDaemonTarget, "outbound {} bytes -> {} (tunnelable: {})", read->length, endpoint_text(remote),
           tunnelable);
  if (tunnelable) {
    record_last_destination(*inputs_.last_destination, remote.address().to_v4(), inputs_.client->clock().steady_now());
    (void)client::dispatch_packet(*inputs_.client, remote, std::span<const std::uint8_t>(buffer_.data(), read->length));
  }
  return true;
}

void run_interceptor_pump(PumpInputs inputs) {
  PumpStep pump(std::move(inputs));
  while (pump.inputs().running->load() && pump.read_and_send()) {
  }
}

void record_last_destination(LastDestination& last, const asio::ip::address_v4& address, MonoTime now) {
  last.destination.with([&](auto& destination) { destination = LastDestination::Seen{address, now}; });
}

void clear_last_destination(LastDestination& last) {
  last.destination.with([](auto& destination) { destination.reset(); });
  // Zero is the value MultipathStats::from reads as no direct round trip.
  last.direct_rtt_us.store(0);
}

}  // namespace qv::daemon

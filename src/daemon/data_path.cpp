#include "daemon/data_path.hpp"

#include <array>

#include <asio/buffer.hpp>

#include "client/return_packet_handler.hpp"
#include "client/route_receive.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"

namespace qv::daemon {
namespace {

using client::Route;

// The places of the sources in the wait.
constexpr std::size_t kAdapterPackets = 0;
constexpr std::size_t kAdapterWoken = 1;
constexpr std::size_t kRouteA = 2;
constexpr std::size_t kRouteB = 3;
constexpr std::size_t kSources = 4;

// Reads one datagram from `route` (the wait said there is one) and hands it to `handler`. A receive on a UDP
// socket fails only with the error that the socket had pending, which that clears, so a failing route
// cannot keep the wait showing it.
void read_route(client::MultipathClient& client, Route route, client::ReturnPacketHandler& handler,
                std::span<std::uint8_t> buffer) {
  std::error_code ec;
  const std::size_t length = client.socket(route).receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
  if (ec == asio::error::would_block || client::nothing_to_handle(ec, length)) {
    return;
  }
  if (ec) {
    QV_DEBUG(kDaemonTarget, "Route {} receive error: {}", route, os_error_text(ec));
    return;
  }
  handler.handle(route, buffer.first(length));
}

}  // namespace

std::unique_ptr<platform::ReadinessWait> data_path_wait(const PumpInputs& inputs) {
  const auto adapter = inputs.interceptor->readiness();
  if (!adapter) {
    return nullptr;
  }
  const std::array<platform::WaitHandle, kSources> sources{
      adapter->packets, adapter->woken,
      static_cast<platform::WaitHandle>(inputs.client->socket(Route::A).native_handle()),
      static_cast<platform::WaitHandle>(inputs.client->socket(Route::B).native_handle())};
  auto wait = platform::ReadinessWait::create(sources);
  if (!wait) {
    QV_DEBUG(kDaemonTarget, "The adapter and the route sockets cannot be waited on together: {}",
             os_error_text(wait.error()));
    return nullptr;
  }
  return std::move(*wait);
}

void run_data_path(PumpInputs inputs, platform::ReadinessWait& wait) {
  PumpStep pump(inputs);
  client::MultipathClient& client = *inputs.client;
  client::ReturnPacketHandler handler(client, *inputs.interceptor);
  handler.inject_rebuilt();
  // Any datagram fits whole, so a longer one than a packet shows as such by its length.
  auto buffer = std::make_unique<std::array<std::uint8_t, proto::MAX_UDP_DATAGRAM>>();
  std::array<bool, kSources> ready{};
  while (inputs.running->load()) {
    if (auto waited = wait.wait(ready); !waited) {
      QV_DEBUG(kDaemonTarget, "data path wait error: {}", os_error_text(waited.error()));
      pump.inputs().pause_after_read_error();
      continue;
    }
    if ((ready[kAdapterPackets] || ready[kAdapterWoken]) && !pump.read_and_send()) {
      return;
    }
    for (const Route route : {Route::A, Route::B}) {
      if (ready[route == Route::A ? kRouteA : kRouteB]) {
        read_route(client, route, handler, *buffer);
      }
    }
  }
}

}  // namespace qv::daemon

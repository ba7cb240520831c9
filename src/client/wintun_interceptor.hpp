#pragma once
// The interceptor over the tunnel adapter (Wintun on Windows, its TUN stand-in on Linux): it reads the
// IPv4 packets the PC routes into the adapter, keeps the UDP ones and remembers which game endpoint sent
// to which server, and writes each reply back as an IPv4/UDP packet from that server to that game
// endpoint. A TCP segment caught on the adapter (a game's coordinator connection on a routed server)
// removes that server's host route at once, so the connection leaves the tunnel.
//
// Threads: one thread reads, the return path injects and the tunnel task shuts down, all at once;
// `nat` is under a reader-writer lock taken once per packet and never held while the adapter is used.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/host_routes.hpp"
#include "client/interceptor.hpp"
#include "common/guarded.hpp"
#include "platform/tunnel_adapter.hpp"
#include "proto/endpoint.hpp"

namespace qv::client {

class WindowsWintunInterceptor final : public Interceptor {
 public:
  inline static const char* const kNotCarried = "Non-UDP or malformed IPv4 packet";

  // Opens the system's adapter `adapter_name` with `address`/24 and MTU 1452, and stores its interface
  // index in `routes` (a WARN, and the cell left as it was, when the index cannot be found).
  // `adapter` carries the command runner and, on Windows, the folders searched for wintun.dll.
  static Result<std::shared_ptr<WindowsWintunInterceptor>, InterceptorError> create(
      std::string_view adapter_name, const asio::ip::address_v4& address, std::shared_ptr<HostRoutes> routes,
      platform::TunnelAdapterOptions adapter = {});

  // Over an adapter that is already open.
  WindowsWintunInterceptor(std::string adapter_name, std::unique_ptr<platform::TunnelAdapter> session,
                           const asio::ip::address_v4& address, std::shared_ptr<HostRoutes> routes);

  Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) override;
  Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                              const asio::ip::udp::endpoint& from) override;
  void shutdown() override;
  std::optional<platform::TunnelAdapter::Readiness> readiness() const override { return session_->readiness(); }

 private:
  struct EndpointHash {
    std::size_t operator()(const proto::Ipv4Endpoint& endpoint) const noexcept;
  };

  const std::string adapter_name_;
  const std::unique_ptr<platform::TunnelAdapter> session_;
  SharedGuarded<std::unordered_map<proto::Ipv4Endpoint, proto::Ipv4Endpoint, EndpointHash>> nat_;  // remote -> local
  const proto::Ipv4Endpoint address_;                                                              // port unused
  const std::shared_ptr<HostRoutes> routes_;
};

}  // namespace qv::client

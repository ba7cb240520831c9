#include "client/wintun_interceptor.hpp"

#include <algorithm>
#include <optional>

#include "client/captured_packet.hpp"
#include "client/ipv4_udp_packet.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace qv::client {
namespace {

asio::ip::address_v4 address_of(const std::array<std::uint8_t, 4>& octets) { return asio::ip::address_v4(octets); }

InterceptorError not_carried() { return InterceptorError{WindowsWintunInterceptor::kNotCarried, true}; }

}  // namespace

std::size_t WindowsWintunInterceptor::EndpointHash::operator()(const proto::Ipv4Endpoint& endpoint) const noexcept {
  // The port fills the low 16 bits and the address the 32 above them, so different endpoints give
  // different keys.
  const std::uint64_t key = std::uint64_t{address_of(endpoint.octets).to_uint()} << 16 | endpoint.port;
  return std::hash<std::uint64_t>{}(key);
}

Result<std::shared_ptr<WindowsWintunInterceptor>, InterceptorError> WindowsWintunInterceptor::create(
    std::string_view adapter_name, const asio::ip::address_v4& address, std::shared_ptr<HostRoutes> routes,
    platform::TunnelAdapterOptions adapter) {
  adapter.name = std::string(adapter_name);
  adapter.address = address;
  auto session = platform::open_tunnel_adapter(adapter);
  if (!session) {
    return qv::err(InterceptorError{std::move(session.error())});
  }
  if (const std::uint32_t index = (*session)->interface_index(); index != 0) {
    QV_INFO(kInterceptorLogTarget, "Wintun adapter '{}' interface index: {}", adapter_name, index);
    routes->set_adapter_if_index(index);
  } else {
    QV_WARN(kInterceptorLogTarget, "Wintun adapter '{}' interface index not found; host routes look it up themselves",
            adapter_name);
  }
  return std::make_shared<WindowsWintunInterceptor>(std::string(adapter_name), std::move(*session), address,
                                                    std::move(routes));
}

WindowsWintunInterceptor::WindowsWintunInterceptor(std::string adapter_name,
                                                   std::unique_ptr<platform::TunnelAdapter> session,
                                                   const asio::ip::address_v4& address,
                                                   std::shared_ptr<HostRoutes> routes)
    : adapter_name_(std::move(adapter_name)),
      session_(std::move(session)),
      address_{address.to_bytes(), 0},
      routes_(std::move(routes)) {}

Result<InterceptedDatagram, InterceptorError> WindowsWintunInterceptor::recv_intercepted(
    std::span<std::uint8_t> buffer) {
  Result<InterceptedDatagram, InterceptorError> result = qv::err(not_carried());
  std::optional<asio::ip::address_v4> tcp_destination;
  auto received = session_->receive([&](std::span<const std::uint8_t> packet) {
    const CapturedPacket captured = classify_captured_packet(packet);
    if (const auto* udp = std::get_if<CapturedUdp>(&captured)) {
      nat_.with([&](auto& nat) { nat.insert_or_assign(udp->remote, udp->local); });
      const std::size_t length = std::min(udp->payload.size(), buffer.size());
      std::copy_n(udp->payload.begin(), length, buffer.begin());
      result = InterceptedDatagram{length, {address_of(udp->remote.octets), udp->remote.port}};
    } else if (const auto* tcp = std::get_if<CapturedTcp>(&captured)) {
      tcp_destination = address_of(tcp->destination);
    }
  });
  if (!received) {
    return qv::err(InterceptorError{.text = "Wintun receive error: " + received.error().text,
                                    .adapter_gone = received.error().adapter_gone});
  }
  // After the packet went back to the driver: the route command takes a while.
  if (tcp_destination) {
    QV_WARN(kInterceptorLogTarget,
            "TCP packet caught in Wintun for {}: emergency removing route to keep Game Coordinator alive!",
            tcp_destination->to_string());
    routes_->remove_host_route(*tcp_destination, adapter_name_);
  }
  return result;
}

Result<void, InterceptorError> WindowsWintunInterceptor::inject_reply(std::span<const std::uint8_t> payload,
                                                                      const asio::ip::udp::endpoint& from) {
  // Must come before to_v4 below, which throws for an IPv6 address.
  if (!from.address().is_v4()) {
    return qv::err(InterceptorError{"Reply sender is not an IPv4 endpoint"});
  }
  if (payload.size() > kMaxIpv4UdpPayload) {
    return qv::err(InterceptorError{"Reply payload too large for one IPv4 packet"});
  }
  const proto::Ipv4Endpoint source{from.address().to_v4().to_bytes(), from.port()};
  // The destination is copied out under the shared lock, so the lock is not held while the packet
  // is sent. Without an entry, the reply goes to the adapter's own address at the sender's port:
  // one from port 27015 goes to local port 27015.
  const proto::Ipv4Endpoint destination = nat_.with_shared([&](const auto& nat) {
    const auto found = nat.find(source);
    return found != nat.end() ? found->second : proto::Ipv4Endpoint{address_.octets, source.port};
  });
  // The size requested covers headers and payload, and the packet is built in place in the buffer
  // that the session provides.
  auto sent = session_->send(kIpv4UdpHeaders + payload.size(), [&](std::span<std::uint8_t> packet) {
    build_ipv4_udp_packet(packet, payload, source, destination);
  });
  if (!sent) {
    return qv::err(InterceptorError{"Wintun packet alloc error: " + sent.error()});
  }
  return {};
}

// Only wakes the session; the object keeps owning it until destruction.
void WindowsWintunInterceptor::shutdown() { session_->wake(); }

}  // namespace qv::client

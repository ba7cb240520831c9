#pragma once
// What the return path does with one received datagram, apart from receiving it. Synchronous, so it can be
// driven from a test or a benchmark without sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "client/interceptor.hpp"
#include "common/log_rate_limiter.hpp"
#include "client/multipath_client.hpp"
#include "client/route.hpp"
#include "proto/packet.hpp"

namespace qv::client {

class ReturnPacketHandler {
 public:
  ReturnPacketHandler(MultipathClient& client, Interceptor& interceptor) : client_(client), interceptor_(interceptor) {}

  // Handles `datagram` from `route` and injects what it yields: its own payload, then any reply that it
  // let the parity decoder rebuild.
  void handle(Route route, std::span<const std::uint8_t> datagram);
  // Injects every queued rebuilt reply, oldest first.
  void inject_rebuilt();

 private:
  struct Result {
    std::span<const std::uint8_t> payload;
    std::optional<UdpEndpoint> source;
  };

  std::optional<Result> accept(Route route, std::span<const std::uint8_t> datagram);
  std::optional<Result> filter_and_repair(std::uint32_t session_id, const proto::OpenedPacket& packet,
                                          std::uint64_t now_us);
  void inject(const Result& result);

  MultipathClient& client_;
  Interceptor& interceptor_;
  LogRateLimiter unauthenticated_log_;
  // Rebuilt payloads live in the decoder, which a concurrent handshake may drop: they are copied here first.
  std::array<std::uint8_t, 2048> inject_buffer_{};
};

}  // namespace qv::client

#pragma once
// The probes as jobs on the runtime's blocking pool, awaited by the probe loop and the game monitor.
// Nothing (an empty optional) means the job itself failed; its callers treat that as 0 or as no address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "desktop/latency_probes.hpp"

namespace qv::desktop {

// The reference address of the IX.br São Paulo exchange.
inline constexpr std::string_view kReferenceAddress = "200.160.6.199";

class ProbeJobs {
 public:
  virtual ~ProbeJobs() = default;
  virtual asio::awaitable<std::optional<std::uint32_t>> ping_reference() = 0;
  virtual asio::awaitable<std::optional<std::uint32_t>> ping_http(std::string host) = 0;   // fallback port 80
  virtual asio::awaitable<std::optional<std::uint32_t>> ping_https(std::string host) = 0;  // fallback port 443
  virtual asio::awaitable<std::optional<std::optional<std::string>>> lookup_gateway() = 0;
  virtual asio::awaitable<std::optional<std::uint32_t>> direct_ping(std::string address, std::uint16_t port,
                                                                    bool routed) = 0;
};

class PoolProbeJobs final : public ProbeJobs {
 public:
  PoolProbeJobs(std::shared_ptr<async::BlockingPool> pool, std::shared_ptr<LatencyProber> prober,
                std::string reference_address = std::string(kReferenceAddress));

  asio::awaitable<std::optional<std::uint32_t>> ping_reference() override;
  asio::awaitable<std::optional<std::uint32_t>> ping_http(std::string host) override;
  asio::awaitable<std::optional<std::uint32_t>> ping_https(std::string host) override;
  asio::awaitable<std::optional<std::optional<std::string>>> lookup_gateway() override;
  asio::awaitable<std::optional<std::uint32_t>> direct_ping(std::string address, std::uint16_t port,
                                                            bool routed) override;

 private:
  asio::awaitable<std::optional<std::uint32_t>> ping(std::string host, std::uint16_t port);

  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<LatencyProber> prober_;
  std::string reference_address_;
};

}  // namespace qv::desktop

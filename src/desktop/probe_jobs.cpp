/*
 * Moves the prober's blocking calls onto a thread pool, so that tasks can await them without
 * stalling their executor. Each method packs its arguments into a job and hands it to
 * guarded_job(), which turns an exception into an empty optional. A probe that ran but measured
 * nothing still arrives as 0.
 */
#include "desktop/probe_jobs.hpp"

#include <exception>

namespace qv::desktop {
namespace {

// A job that throws counts as a failed job, not as a failure of the task that awaits it.
template <class T, class F>
asio::awaitable<std::optional<T>> guarded_job(async::BlockingPool& pool, F job) {
  try {
    co_return co_await pool.run_blocking(job);
  } catch (const std::exception&) { co_return std::nullopt; }
}

}  // namespace

PoolProbeJobs::PoolProbeJobs(std::shared_ptr<async::BlockingPool> pool, std::shared_ptr<LatencyProber> prober,
                             std::string reference_address)
    : pool_(std::move(pool)), prober_(std::move(prober)), reference_address_(std::move(reference_address)) {}

asio::awaitable<std::optional<std::uint32_t>> PoolProbeJobs::ping(std::string host, std::uint16_t port) {
  // The job owns its host text and a share of the prober, so neither depends on the caller's
  // variables while a pool thread runs it.
  auto job = [prober = prober_, host = std::move(host), port] { return prober->measure_ping(host, port); };
  // The pool is passed by reference, so this object must live until the awaitable has finished.
  co_return co_await guarded_job<std::uint32_t>(*pool_, std::move(job));
}

asio::awaitable<std::optional<std::uint32_t>> PoolProbeJobs::ping_reference() { return ping(reference_address_, 80); }

asio::awaitable<std::optional<std::uint32_t>> PoolProbeJobs::ping_http(std::string host) {
  return ping(std::move(host), 80);
}

asio::awaitable<std::optional<std::uint32_t>> PoolProbeJobs::ping_https(std::string host) {
  return ping(std::move(host), 443);
}

// The outer optional tells whether the job ran through, the inner one whether it found a gateway.
asio::awaitable<std::optional<std::optional<std::string>>> PoolProbeJobs::lookup_gateway() {
  auto job = [prober = prober_] { return prober->default_gateway(); };
  co_return co_await guarded_job<std::optional<std::string>>(*pool_, std::move(job));
}

asio::awaitable<std::optional<std::uint32_t>> PoolProbeJobs::direct_ping(std::string address, std::uint16_t port,
                                                                         bool routed) {
  auto job = [prober = prober_, address = std::move(address), port, routed] {
    return prober->measure_direct_ping(address, port, routed);
  };
  co_return co_await guarded_job<std::uint32_t>(*pool_, std::move(job));
}

}  // namespace qv::desktop

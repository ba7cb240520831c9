/*
 * Runs the blocking sampler away from the coroutine's executor and turns an exception from the job
 * into an empty list.
 */
#include "daemon/port_sampling.hpp"

#include "client/pktmon_sampler.hpp"

namespace qv::daemon {

asio::awaitable<std::vector<asio::ip::address_v4>> sample_ports(std::shared_ptr<DaemonState> state,
                                                                std::vector<std::uint16_t> ports) {
  // The job owns the port list and its copy of `processes`, borrowing nothing from the caller.
  auto job = [ports = std::move(ports), sampler = client::PktmonSampler{.processes = state->processes}] {
    return client::sample_ports_blocking(ports, sampler);
  };
  try {
    co_return co_await state->blocking.run_blocking(job);
  } catch (const std::exception&) { co_return std::vector<asio::ip::address_v4>{}; }
}

}  // namespace qv::daemon

#include "daemon/port_sampling.hpp"

#include "client/pktmon_sampler.hpp"

namespace qv::daemon {

asio::awaitable<std::vector<asio::ip::address_v4>> sample_ports(std::shared_ptr<DaemonState> state,
                                                                std::vector<std::uint16_t> ports) {
  if (ports.empty() || !state->sampler.available) {
    co_return std::vector<asio::ip::address_v4>{};
  }
  // Taken before the pool thread, so captures that wait for their turn hold no thread meanwhile.
  auto turn = co_await state->capture_lock.lock();
  auto job = [ports = std::move(ports), &sampler = state->sampler] {
    return client::sample_game_ports(ports, sampler);
  };
  try {
    co_return co_await state->blocking.run_blocking(job);
  } catch (const std::exception&) { co_return std::vector<asio::ip::address_v4>{}; }
}

}  // namespace qv::daemon

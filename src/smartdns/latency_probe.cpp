/*
 * Times how long TCP connections take to open and picks the address with the lowest time. One
 * probe per address is started and all of them are waited for; a probe tries its two ports in
 * turn, each try being a connect raced against a timer.
 */
#include "smartdns/latency_probe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/abortable_executor.hpp"
#include "common/async/finish_order.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs on a task of its own (FinishOrder), so the `||` below is serialized.
asio::awaitable<bool> connects_within(tcp::endpoint endpoint, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(async::base_executor(executor));
  asio::steady_timer timer(executor, limit);
  // Errors arrive as values, so whichever operation finishes first ends the wait and cancels the
  // other: a refused connection returns without using up the limit. Index 0 says only that the
  // connect finished first, so its error code is tested too.
  auto first = co_await (socket.async_connect(endpoint, kAsTuple) || timer.async_wait(kAsTuple));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

}  // namespace

asio::awaitable<std::pair<asio::ip::address_v4, std::uint32_t>> probe_latency(asio::ip::address_v4 address,
                                                                              ProbeSettings probe) {
  // Taken once for both tries: 40 ms lost on the first port and 10 ms on the second give 50.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&start] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (co_await connects_within(tcp::endpoint(address, probe.first_port), probe.first_limit)) {
    co_return std::pair{address, elapsed_ms()};
  }
  if (co_await connects_within(tcp::endpoint(address, probe.second_port), probe.second_limit)) {
    co_return std::pair{address, elapsed_ms()};
  }
  co_return std::pair{address, kUnreachableMs};
}

asio::awaitable<asio::ip::address_v4> fastest_address(std::vector<asio::ip::address_v4> addresses,
                                                      ProbeSettings probe) {
  async::FinishOrder<std::pair<asio::ip::address_v4, std::uint32_t>> probes(co_await asio::this_coro::executor);
  for (const auto& address : addresses)
    probes.spawn(probe_latency(address, probe));
  // The list must not be empty, since front() is read.
  std::pair best{addresses.front(), kUnreachableMs};
  for (std::size_t finished = 0; finished < probes.spawned(); ++finished) {
    auto result = co_await probes.next();
    // A failed probe's 9999 is not below the starting 9999, so the first address stays when none
    // connects.
    if (result && result->second < best.second)
      best = *result;
  }
  co_return best.first;
}

}  // namespace qv::smartdns

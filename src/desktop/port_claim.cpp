/*
 * Binds the port in a retry loop that waits only while the address is in use; with the default
 * limits it gives up after five attempts and 1500 ms of pauses.
 */
#include "desktop/port_claim.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/abortable_executor.hpp"
#include "platform/tcp_listener.hpp"

namespace qv::desktop {

asio::awaitable<Result<std::optional<asio::ip::tcp::acceptor>, std::error_code>> claim_interface_port(
    asio::ip::tcp::endpoint address, PortClaimLimits limits) {
  // The listener outlives this coroutine, so it belongs to the io_context, never to a task's executor.
  const auto executor = async::base_executor(co_await asio::this_coro::executor);
  asio::steady_timer pause(executor);
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    auto listener = platform::bind_tcp_listener(executor, address);
    if (listener)
      co_return std::optional<asio::ip::tcp::acceptor>(std::move(*listener));
    // Any other failure ends the loop without a pause and reaches the caller as an error.
    if (listener.error() != asio::error::address_in_use)
      co_return qv::err(listener.error());
    pause.expires_after(limits.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  // An address that stayed in use is a successful result holding no listener, so callers must
  // check both layers.
  co_return std::optional<asio::ip::tcp::acceptor>();
}

}  // namespace qv::desktop

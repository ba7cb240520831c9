/*
 * Serves pipe clients by rotating instances: wait on the listening one, create its successor, pass
 * the connected one to spawn_connection, and start again. A failed wait replaces the instance
 * instead. Either path reaches the next round only with a fresh instance in `listening`.
 */
#include "daemon/pipe_accept_loop.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "daemon/tunnel_settings.hpp"
#include "platform/os_error.hpp"

namespace qv::daemon {
namespace {

using std::chrono::milliseconds;

// Suspends only the calling coroutine; the executor's thread stays free for other work during the
// wait.
asio::awaitable<void> pause(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// `server` is held by reference across every suspension, so it must outlive this coroutine.
asio::awaitable<void> accept_pipe_clients(platform::LocalPipeServer& server, platform::PipeInstance first,
                                          SpawnConnection spawn_connection) {
  platform::PipeInstance listening = std::move(first);
  for (;;) {
    const std::error_code wait_error = co_await listening.wait_for_client();
    if (!wait_error) {
      // One attempt comes before the handover. If it fails, the connected client is still handed
      // over at once and the retries follow.
      auto next = server.create_pipe_instance(false);
      spawn_connection(std::move(listening).take_connection());
      while (!next) {
        QV_ERROR(kDaemonTarget, "Failed to create next pipe instance: {}", os_error_text(next.error()));
        co_await pause(milliseconds(100));
        next = server.create_pipe_instance(false);
      }
      listening = std::move(*next);
      continue;
    }
    QV_DEBUG(kDaemonTarget, "Named pipe connect error: {}", os_error_text(wait_error));
    auto replacement = server.create_pipe_instance(false);
    while (!replacement) {
      QV_ERROR(kDaemonTarget, "Failed to recreate pipe instance on connect error: {}",
               os_error_text(replacement.error()));
      co_await pause(milliseconds(50));
      replacement = server.create_pipe_instance(false);
    }
    listening = std::move(*replacement);  // the failed instance closes only now that its replacement exists
  }
}

}  // namespace qv::daemon

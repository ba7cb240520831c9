#include "client/return_path.hpp"

#include <array>
#include <chrono>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/return_packet_handler.hpp"
#include "client/route_receive.hpp"
#include "common/async/abortable_executor.hpp"
#include "common/async/run_on.hpp"
#include "proto/packet.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A socket that keeps failing (closed, out of buffers) would otherwise be polled in a tight loop.
constexpr int kErrorsBeforePause = 3;
constexpr auto kErrorPause = 100ms;

// The two route loops and what they share. Touched only on the loops' strand, apart from construction.
struct ReceiveLoops {
  ReceiveLoops(std::shared_ptr<const std::atomic<bool>> running_in, std::shared_ptr<MultipathClient> client_in,
               std::shared_ptr<Interceptor> interceptor_in)
      : running(std::move(running_in)),
        client(std::move(client_in)),
        interceptor(std::move(interceptor_in)),
        handler(*client, *interceptor) {}

  bool go_on() const { return running->load(std::memory_order_relaxed) && !stopping; }

  // Ends both loops: a loop blocked in a receive wakes up with operation_aborted.
  void stop() {
    if (!stopping) {
      stopping = true;
      std::error_code ignored;
      client->socket(Route::A).cancel(ignored);
      client->socket(Route::B).cancel(ignored);
    }
  }

  std::shared_ptr<const std::atomic<bool>> running;
  std::shared_ptr<MultipathClient> client;
  std::shared_ptr<Interceptor> interceptor;
  ReturnPacketHandler handler;
  bool stopping = false;
};

asio::awaitable<void> route_receive_loop(std::shared_ptr<ReceiveLoops> loops, Route route) {
  // Any datagram fits whole, so a longer one than a packet shows as such by its length on every platform.
  std::array<std::uint8_t, proto::MAX_UDP_DATAGRAM> buffer;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto& socket = loops->client->socket(route);
  int consecutive_errors = 0;
  while (loops->go_on()) {
    auto [ec, length] =
        co_await socket.async_receive(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (!loops->go_on() || ec == asio::error::operation_aborted) {
      break;
    }
    if (nothing_to_handle(ec, length)) {
      continue;
    }
    if (ec) {
      if (++consecutive_errors >= kErrorsBeforePause) {
        consecutive_errors = 0;
        pause.expires_after(kErrorPause);
        auto [paused] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (paused == asio::error::operation_aborted) {
          break;  // the other loop failed
        }
      }
      continue;
    }
    consecutive_errors = 0;
    loops->handler.handle(route, std::span<const std::uint8_t>(buffer.data(), length));
  }
  loops->stop();  // the first loop to end takes the other with it
}

asio::awaitable<void> both_route_loops(std::shared_ptr<ReceiveLoops> loops) {
  co_await (route_receive_loop(loops, Route::A) && route_receive_loop(loops, Route::B));
}

// The loops run on a strand of the sockets' own executor rather than on the task's: the task's abortable
// executor is too large for asio's type-erased executor to hold inline, which would cost several heap
// allocations on every receive.
asio::any_io_executor loop_strand(MultipathClient& client) {
  const asio::any_io_executor executor = client.socket(Route::A).get_executor();
  if (const auto* io = async::detail::target_as<asio::io_context::executor_type>(executor)) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace

asio::awaitable<void> return_path_loop(std::shared_ptr<const std::atomic<bool>> running,
                                       std::shared_ptr<MultipathClient> client,
                                       std::shared_ptr<Interceptor> interceptor) {
  auto loops = std::make_shared<ReceiveLoops>(std::move(running), std::move(client), std::move(interceptor));
  loops->handler.inject_rebuilt();
  // The loops are part of this task: it ends when they have ended, and an abort stops them and waits.
  auto stop = [loops] { loops->stop(); };
  co_await async::run_on(loop_strand(*loops->client), both_route_loops(loops), stop);
}

}  // namespace qv::client

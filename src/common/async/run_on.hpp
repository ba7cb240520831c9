#pragma once
// Running a coroutine on another executor as a part of the awaiting task:
//   auto stop = [state] { state->stop(); };
//   co_await run_on(strand, body(state), stop);
// completes once `body` has ended, with its exception when it threw, so nothing of `body` outlives the
// awaiter. That holds for an aborted task too: the abort calls `stop` on `executor`, and the task's
// frames, and with them its join(), wait until `body` has ended.
// Why not co_spawn(executor, body, use_awaitable): asio 1.22 hands the awaiter's cancellation straight to
// the operations of `body`, from the awaiter's thread, while `body` runs on another one. Here the
// cancellation only posts `stop` to `executor`, which must therefore be serialized (a strand) when `stop`
// touches what `body` uses. `stop` must make `body` end; it may run more than once, never after `body` has
// ended, and it is destroyed on `executor` when `body` ends. It is taken by reference and moved from, so
// it is a named object: g++ 12 destroys a lambda temporary created inside a co_await expression twice.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

namespace detail {

template <class Stop>
struct StopLink {
  std::optional<Stop> stop;  // used and reset on the body's executor only
};

template <class Stop>
struct StartOn {
  asio::any_io_executor executor;
  Stop stop;

  template <class Handler>
  void operator()(Handler handler, asio::awaitable<void> body) {
    auto link = std::make_shared<StopLink<Stop>>(StopLink<Stop>{std::move(stop)});
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([executor = executor, link](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          asio::post(executor, [link] {
            if (link->stop) {
              (*link->stop)();
            }
          });
        }
      });
    }
    auto resume_on = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The completion runs on `executor` (the lambda has no executor of its own), where `stop` lives.
    asio::co_spawn(executor, std::move(body),
                   [handler = std::move(handler), resume_on = std::move(resume_on),
                    link = std::move(link)](std::exception_ptr failure) mutable {
                     link->stop.reset();  // whatever `stop` holds goes with `body`
                     asio::dispatch(resume_on, [handler = std::move(handler), failure]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(failure);
                     });
                   });
  }
};

}  // namespace detail

// Not a coroutine itself: `stop` is moved into the operation at once.
template <class Stop>
asio::awaitable<void> run_on(asio::any_io_executor executor, asio::awaitable<void> body, Stop& stop) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      detail::StartOn<Stop>{std::move(executor), std::move(stop)}, asio::use_awaitable, std::move(body));
}

}  // namespace qv::async

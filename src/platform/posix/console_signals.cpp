#include "platform/console_signals.hpp"

#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::platform {

// The signal set stays registered for as long as it lives: signals that come after the first are queued
// inside it and never reach their default action.
struct ConsoleSignals::Impl {
  explicit Impl(const asio::any_io_executor& executor) : signals(executor) {}
  asio::signal_set signals;
  bool arrived = false;
};

Result<std::unique_ptr<ConsoleSignals>, std::error_code> ConsoleSignals::create(const asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  for (int number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    std::error_code error;
    impl->signals.add(number, error);
    if (error) {
      return err(error);
    }
  }
  return std::make_unique<ConsoleSignals>(std::move(impl));
}

ConsoleSignals::ConsoleSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleSignals::~ConsoleSignals() = default;

asio::awaitable<void> ConsoleSignals::wait() {
  if (!impl_->arrived) {
    co_await impl_->signals.async_wait(asio::use_awaitable);
    impl_->arrived = true;
  }
}

}  // namespace qv::platform

#pragma once
// The executor a spawned task runs on: its own strand, wrapped so that once the task is aborted every
// resumption that would run the task's code is dropped instead of run. Dropping a resumption destroys the
// coroutine frames (their destructors run, no statement of the task does), so an aborted task has no
// later side effect even when one of its operations completed just before the abort.

#include <atomic>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

namespace qv::async::detail {

template <class Inner>
class AbortableExecutor {
 public:
  AbortableExecutor(Inner inner, std::shared_ptr<const std::atomic<bool>> aborted) noexcept
      : inner_(std::move(inner)), aborted_(std::move(aborted)) {}

  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& property) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> AbortableExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), aborted_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> AbortableExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), aborted_};
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([aborted = aborted_, function = std::forward<Function>(function)]() mutable {
      if (!aborted->load(std::memory_order_acquire)) {
        std::move(function)();
      }
    });
  }

  friend bool operator==(const AbortableExecutor& a, const AbortableExecutor& b) noexcept {
    return a.aborted_ == b.aborted_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const AbortableExecutor& a, const AbortableExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class AbortableExecutor;

  Inner inner_;
  std::shared_ptr<const std::atomic<bool>> aborted_;
};

// The executor of every spawned task.
using TaskExecutor = AbortableExecutor<asio::strand<asio::any_io_executor>>;

// The executor of type `Executor` behind `executor`, or null. asio 1.22's any_io_executor::target<T>() casts
// whatever it holds without checking its type, so every look behind an executor goes through here.
template <class Executor>
const Executor* target_as(const asio::any_io_executor& executor) noexcept {
  return executor && executor.target_type() == typeid(Executor) ? executor.target<Executor>() : nullptr;
}

}  // namespace qv::async::detail

namespace qv::async {

// The io_context's executor behind `executor`, also when `executor` is a task's own (whose abort would
// drop everything that runs through it).
inline asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  if (const auto* task_executor = detail::target_as<detail::TaskExecutor>(executor)) {
    return task_executor->inner().get_inner_executor();
  }
  return executor;
}

}  // namespace qv::async

#pragma once
// Whether an executor runs its handlers one at a time, and a serialized executor over one that does not.
// Code whose handlers touch the same objects from two completions (an operation and its deadline) needs
// one: a task's executor is a strand already, a plain io_context with several threads is not.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "common/async/abortable_executor.hpp"

namespace qv::async {

inline bool is_serialized(const asio::any_io_executor& executor) {
  return detail::target_as<detail::TaskExecutor>(executor) != nullptr ||
         detail::target_as<asio::strand<asio::any_io_executor>>(executor) != nullptr ||
         detail::target_as<asio::strand<asio::io_context::executor_type>>(executor) != nullptr;
}

// A strand of `executor`. Not for a task's own executor: a strand stacked on it would be lost with the
// task's dropped resumptions (tasks are serialized already and never need one).
inline asio::any_io_executor make_serialized(const asio::any_io_executor& executor) {
  if (const auto* io = detail::target_as<asio::io_context::executor_type>(executor)) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace qv::async

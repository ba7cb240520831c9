#pragma once
// The daemon's threads. The runtime's workers (one per logical processor unless told otherwise) run every
// task. The data path has one thread of its own, not sized by the processor count: it owns the route
// sockets, so a relay's reply is received, opened and injected on the thread that the socket woke, with
// no hand-over to another thread; on Linux it reads the adapter too (daemon/data_path.hpp). The blocking
// pool runs the outside programs, and the pump where the data path thread does not read the adapter.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/async/blocking_pool.hpp"

namespace qv::daemon {

// The runtime's worker threads for `configured` (DaemonConfig::worker_threads): 0 gives the shipped count.
std::size_t runtime_worker_count(std::size_t configured);

class DaemonRuntime {
 public:
  // Starts every thread; throws std::system_error, with none left running, when one cannot be started.
  DaemonRuntime(std::size_t workers, std::size_t blocking_threads);
  // Stops the threads and waits for them.
  ~DaemonRuntime();
  DaemonRuntime(const DaemonRuntime&) = delete;
  DaemonRuntime& operator=(const DaemonRuntime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // The data path's io_context, run by its one thread: the route sockets are made on it.
  asio::any_io_executor data_path() { return data_path_.get_executor(); }
  async::BlockingPool& blocking() { return *blocking_; }
  std::size_t workers() const { return workers_; }

 private:
  void stop();

  // The data path's first: the tasks that the workers' io_context destroys with it hold the route sockets.
  asio::io_context data_path_{1};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> data_path_work_ = asio::make_work_guard(data_path_);
  asio::executor_work_guard<asio::io_context::executor_type> io_work_ = asio::make_work_guard(io_);
  std::size_t workers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<async::BlockingPool> blocking_;
};

}  // namespace qv::daemon

#include "daemon/daemon_runtime.hpp"

#include <algorithm>

namespace qv::daemon {

std::size_t runtime_worker_count(std::size_t configured) {
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

DaemonRuntime::DaemonRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(runtime_worker_count(workers)) {
  try {
    threads_.emplace_back([this] { data_path_.run(); });
    for (std::size_t i = 0; i < workers_; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    blocking_ = std::make_unique<async::BlockingPool>(blocking_threads);
  } catch (...) {
    stop();
    throw;
  }
}

DaemonRuntime::~DaemonRuntime() { stop(); }

void DaemonRuntime::stop() {
  io_work_.reset();
  data_path_work_.reset();
  io_.stop();
  data_path_.stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

}  // namespace qv::daemon

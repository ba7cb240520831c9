#pragma once
// The pipe server under a fresh name (on Linux a socket in a fresh temporary folder), its accept loop
// running on the given runtime until the test ends.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/async/task.hpp"
#include "daemon/daemon_main.hpp"
#include "daemon/pipe_accept_loop.hpp"
#include "platform/process_id.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon::test {

class ServedPipe {
 public:
  ServedPipe(const asio::any_io_executor& executor, SpawnConnection spawn_connection) {
#ifdef _WIN32
    static std::atomic<int> counter{0};
    path_ = fmt::format(R"(\\.\pipe\quorvantelis-test-{}-{})", platform::current_process_id(), counter++);
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pipe-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    path_ = (folder_ / "run" / "qv.sock").string();
#endif
    server_ = std::make_unique<platform::LocalPipeServer>(executor, path_);
    auto first = server_->create_pipe_instance(true);
    EXPECT_TRUE(first.has_value());
    loop_ = async::spawn(executor, accept_pipe_clients(*server_, std::move(*first), std::move(spawn_connection)));
  }
  ServedPipe(const ServedPipe&) = delete;
  ServedPipe& operator=(const ServedPipe&) = delete;
  ~ServedPipe() {
    loop_.abort();
    tools::wait_until([&] { return loop_.finished(); });
    server_.reset();
    if (!folder_.empty()) {
      std::filesystem::remove_all(folder_);
    }
  }

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
  std::unique_ptr<platform::LocalPipeServer> server_;
  async::Task loop_;
};

// Each connection served by the daemon's own connection task over `state`.
inline SpawnConnection daemon_connections(const asio::any_io_executor& executor, std::shared_ptr<DaemonState> state) {
  return [executor, state = std::move(state)](platform::ConnectedPipe connection) {
    async::spawn(executor, ipc_connection_task(std::move(connection), state));
  };
}

}  // namespace qv::daemon::test

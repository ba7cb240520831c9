#pragma once
// The pipe server on a socket in a fresh temporary folder, its accept loop running on the given runtime
// until the test ends.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "daemon/pipe_accept_loop.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon::test {

class ServedPipe {
 public:
  ServedPipe(const asio::any_io_executor& executor, SpawnConnection spawn_connection) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pipe-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    path_ = (folder_ / "run" / "qv.sock").string();
    server_ = std::make_unique<platform::LocalPipeServer>(executor, path_);
    auto first = server_->create_instance(true);
    EXPECT_TRUE(first.has_value());
    loop_ = async::spawn(executor, accept_pipe_clients(*server_, std::move(*first), std::move(spawn_connection)));
  }
  ServedPipe(const ServedPipe&) = delete;
  ServedPipe& operator=(const ServedPipe&) = delete;
  ~ServedPipe() {
    loop_.abort();
    tools::wait_until([&] { return loop_.finished(); });
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
  std::unique_ptr<platform::LocalPipeServer> server_;
  async::Task loop_;
};

}  // namespace qv::daemon::test

/*
 * Runs the accept loop with real clients on a ServedPipe and checks that it keeps serving when its
 * instances run out and after heavy churn. The fixture hands each accepted connection to a task on
 * a two-thread runtime, where serve_request_lines answers requests through `pong`. Both tests hold
 * kMaxPipeInstances clients open at once, so an instance that was not given back shows as a
 * missing reply.
 */
#include "daemon/pipe_accept_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "daemon/ipc_session.hpp"
#include "daemon/line_client.hpp"
#include "daemon/served_pipe.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

asio::awaitable<IpcResponse> pong(ParsedRequest) {
  co_return IpcResponse{kStatusOk, false, false, false, "PONG", std::nullopt};
}

class PipeAcceptLoopTest : public ::testing::Test {
 protected:
  tools::LogCapture log_lines{"info"};
  tools::Runtime runtime{2};
  test::ServedPipe pipe{runtime.executor(), [executor = runtime.executor()](platform::ConnectedPipe connection) {
                          // `serve` captures nothing and takes the connection as a parameter: the
                          // coroutine frame then owns it, while a capture would die with the
                          // closure when this handler returns.
                          auto serve = [](platform::ConnectedPipe connection) -> asio::awaitable<void> {
                            co_await serve_request_lines(connection.stream(), pong);
                          };
                          async::spawn(executor, serve(std::move(connection)));
                        }};
  const std::string& path = pipe.path();
};

TEST_F(PipeAcceptLoopTest, HoldsTheInstanceLimitAndServesTheNextClientWhenOneLeaves) {
  std::vector<std::unique_ptr<test::LineClient>> clients;
  for (std::size_t i = 0; i < platform::kMaxPipeInstances; ++i) {
    clients.push_back(std::make_unique<test::LineClient>(path));
    // A reply proves that an instance holds this client; a connect alone can succeed while the
    // client is still queued.
    ASSERT_TRUE(clients.back()->request(R"({"cmd":"PING"})").has_value()) << i;
  }
  // The 255th gets in line but no answer while all instances are in use; the loop says so every 100 ms.
  test::LineClient waiting(path, milliseconds(300));
  waiting.send("{\"cmd\":\"PING\"}\n");
  EXPECT_FALSE(waiting.read_line().has_value());
  EXPECT_TRUE(tools::wait_until([&] {
    return log_lines.count("Failed to create next pipe instance: Device or resource busy (os error 16)") >= 2;
  }));

  clients.front()->close();
  // The request sent above is still waiting, so only the time limit grows and nothing is sent
  // again.
  waiting.set_limit(milliseconds(5000));
  EXPECT_TRUE(waiting.read_line().has_value());
  // Every held client is still served.
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->request(R"({"cmd":"PING"})").has_value()) << i;
  }
}

TEST_F(PipeAcceptLoopTest, ClientsComingAndGoingLeaveNothingBehind) {
  for (int round = 0; round < 2000; ++round) {
    test::LineClient client(path);
    if (round % 3 == 0) {
      continue;  // opens and closes at once
    }
    ASSERT_TRUE(client.request(R"({"cmd":"PING"})").has_value()) << round;
  }
  // All those instances are gone again: the whole limit is free.
  std::vector<std::unique_ptr<test::LineClient>> clients;
  for (std::size_t i = 0; i < platform::kMaxPipeInstances; ++i) {
    clients.push_back(std::make_unique<test::LineClient>(path));
    ASSERT_TRUE(clients.back()->request(R"({"cmd":"PING"})").has_value()) << i;
  }
}

}  // namespace
}  // namespace qv::daemon

// The named-pipe server under the accept loop, with clients that open the pipe as the desktop does.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/task.hpp"
#include "daemon/ipc_session.hpp"
#include "daemon/pipe_client_win32.hpp"
#include "daemon/served_pipe.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using test::open_when_ready;
using test::PipeClient;

// FormatMessageW allocates the text itself, so it is copied before LocalFree gives the buffer
// back. System messages end in a line break, which has to go before the text can be matched inside
// a log line.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
    text.pop_back();
  }
  return std::string(text.begin(), text.end());  // the English texts are ASCII
}

// Replies with the index of the parsed command, so a test can tell which request a reply answers;
// a line that fails to parse gives its error text instead, still with kStatusOk.
asio::awaitable<IpcResponse> echo_tag(ParsedRequest request) {
  std::string text = request ? fmt::format("tag {}", request->command.index()) : request.error().description;
  co_return IpcResponse{kStatusOk, false, false, false, std::move(text), std::nullopt};
}

// Each connection answered by `echo_tag`.
void serve_echo(const asio::any_io_executor& executor, platform::ConnectedPipe connection, SessionLimits limits = {}) {
  auto serve = [](platform::ConnectedPipe connection, SessionLimits limits) -> asio::awaitable<void> {
    co_await serve_request_lines(connection.stream(), echo_tag, limits);
  };
  async::spawn(executor, serve(std::move(connection), limits));
}

class PipeServerWin32Test : public ::testing::Test {
 protected:
  std::size_t logged(const std::string& text) { return log.count(text); }

  tools::LogCapture log{"info"};
  tools::Runtime runtime{2};
  test::ServedPipe pipe{runtime.executor(), [executor = runtime.executor()](platform::ConnectedPipe connection) {
                          serve_echo(executor, std::move(connection));
                        }};
  const std::string& name = pipe.path();
};

// A missing reply and a reply without a message stay apart: the first gives a marker text, the
// second an empty string.
std::string message_of(const std::optional<std::string>& reply) {
  return reply ? nlohmann::json::parse(*reply).value("message", "") : "<no reply>";
}

TEST_F(PipeServerWin32Test, AnswersLinesInOrderOverThePipe) {
  PipeClient client(name);
  ASSERT_TRUE(client.is_open()) << client.open_error();
  // One write carries three lines: an object, an array ended by CR LF, and an object with a second
  // one behind it, which must fail as a whole rather than answer the PING.
  client.send("{\"cmd\":\"STATUS\"}\n[\"SET_DNS\",true]\r\n{\"cmd\":\"PING\"}{}\n");
  EXPECT_EQ(message_of(client.read_line()), "tag 1");
  EXPECT_EQ(message_of(client.read_line()), "tag 2");
  EXPECT_NE(message_of(client.read_line()).find("trailing characters"), std::string::npos);

  // One byte over the limit. The PING behind it shows that the rest of the long line is discarded
  // and the connection stays usable.
  const std::string pad(kMaxRequestLine, 'x');
  client.send(pad + "y\n{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(message_of(client.read_line()), "request line longer than 65536 bytes");
  EXPECT_EQ(message_of(client.read_line()), "tag 0");

  client.send("{\"cmd\":\"\xff\"}\n");
  EXPECT_FALSE(client.read_line().has_value());  // not UTF-8: closed without a reply

  PipeClient other(name);  // the server goes on serving others
  ASSERT_TRUE(other.is_open());
  EXPECT_EQ(message_of(other.request(R"({"cmd":"PING"})")), "tag 0");
}

TEST_F(PipeServerWin32Test, HoldsTheInstanceLimitAndRetriesUntilOneIsFree) {
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (std::size_t i = 0; i < platform::kMaxPipeInstances; ++i) {
    clients.push_back(open_when_ready(name));
    ASSERT_EQ(message_of(clients.back()->request(R"({"cmd":"PING"})")), "tag 0") << i;
  }
  // No retry here, because the first error is what counts: Windows reports ERROR_PIPE_BUSY, 231,
  // when all instances are taken.
  PipeClient refused(name);
  EXPECT_EQ(refused.open_error(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  const std::string busy = fmt::format("Failed to create next pipe instance: {} (os error 231)", system_text(231));
  // Two entries show that the loop keeps trying instead of stopping after the first failure.
  EXPECT_TRUE(tools::wait_until([&] { return logged(busy) >= 2; })) << busy;

  clients.front()->close();
  auto late = open_when_ready(name);
  EXPECT_EQ(message_of(late->request(R"({"cmd":"PING"})")), "tag 0");
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_EQ(message_of(clients[i]->request(R"({"cmd":"PING"})")), "tag 0") << i;
  }
}

TEST_F(PipeServerWin32Test, ClientsThatLeaveAtOnceLeaveTheServerServing) {
  for (int i = 0; i < 200; ++i) {
    open_when_ready(name);  // opened and closed without a word
  }
  // The temporary client lives to the end of the full expression, so the pipe stays open until the
  // reply is read.
  EXPECT_EQ(message_of(open_when_ready(name)->request(R"({"cmd":"PING"})")), "tag 0");
}

TEST(PipeServerWin32Limits, ClientsThatSayNothingOrReadNothingAreClosed) {
  tools::Runtime runtime{2};
  const SessionLimits limits{.idle = std::chrono::milliseconds(1000), .write = std::chrono::milliseconds(500)};
  test::ServedPipe pipe{runtime.executor(), [executor = runtime.executor(), limits](platform::ConnectedPipe connection) {
                          serve_echo(executor, std::move(connection), limits);
                        }};
  std::size_t lines = 0;
  auto silent = open_when_ready(pipe.path());
  EXPECT_TRUE(silent->drain_until_closed(std::chrono::seconds(10), lines));

  // Its requests fit the pipe's buffer, their replies do not; it reads only after the write limit.
  auto hoarder = open_when_ready(pipe.path());
  std::string requests;
  for (int i = 0; i < 3000; ++i) {
    requests += "{\"cmd\":\"PING\"}\n";
  }
  hoarder->send(requests);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(hoarder->drain_until_closed(std::chrono::seconds(10), lines));
  EXPECT_LT(lines, 3000u);

  EXPECT_EQ(message_of(open_when_ready(pipe.path())->request(R"({"cmd":"PING"})")), "tag 0");
}

}  // namespace
}  // namespace qv::daemon

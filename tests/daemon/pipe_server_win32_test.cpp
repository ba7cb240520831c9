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
#include "daemon/served_pipe.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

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

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A client as the desktop opens it: read and write-data only, no instance creation.
class PipeClient {
 public:
  // GENERIC_WRITE would also ask for FILE_APPEND_DATA, the same bit as FILE_CREATE_PIPE_INSTANCE,
  // hence FILE_WRITE_DATA alone. A failed open does not throw: the error is read at once, before
  // another call can overwrite it, and kept for `open_error`.
  explicit PipeClient(const std::string& name) {
    handle_ = ::CreateFileW(wide(name).c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    error_ = handle_ == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  ~PipeClient() { close(); }

  DWORD open_error() const { return error_; }
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (is_open()) {
      ::CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }
  void send(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }
  // The next line; nothing once the server has closed the pipe.
  std::optional<std::string> read_line() {
    // One read can bring several lines or part of one, so buffered text is searched first and the
    // rest is kept: if a, a line feed and b arrive together, this call returns a and keeps b for
    // the next. A last piece without a line feed is not returned. The read blocks with no time
    // limit.
    for (;;) {
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      DWORD size = 0;
      if (!::ReadFile(handle_, chunk, sizeof chunk, &size, nullptr) || size == 0) {
        return std::nullopt;
      }
      pending_.append(chunk, size);
    }
  }
  std::optional<std::string> request(const std::string& line) {
    send(line + "\n");
    return read_line();
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD error_ = ERROR_SUCCESS;
  std::string pending_;
};

// Replies with the index of the parsed command, so a test can tell which request a reply answers;
// a line that fails to parse gives its error text instead, still with kStatusOk.
asio::awaitable<IpcResponse> echo_tag(ParsedRequest request) {
  std::string text = request ? fmt::format("tag {}", request->command.index()) : request.error().description;
  co_return IpcResponse{kStatusOk, false, false, false, std::move(text), std::nullopt};
}

// Each connection answered by `echo_tag`.
void serve_echo(const asio::any_io_executor& executor, platform::ConnectedPipe connection) {
  auto serve = [](platform::ConnectedPipe connection) -> asio::awaitable<void> {
    co_await serve_request_lines(connection.stream(), echo_tag);
  };
  async::spawn(executor, serve(std::move(connection)));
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

// Opens the pipe, again while the next instance is not there yet.
std::unique_ptr<PipeClient> open_when_ready(const std::string& name) {
  auto client = std::make_unique<PipeClient>(name);
  // Each poll replaces a client that failed to open with a new attempt. The outcome of the wait is
  // dropped, so after a timeout the caller gets a client that is not open.
  tools::wait_until([&] {
    if (!client->is_open()) {
      client = std::make_unique<PipeClient>(name);
    }
    return client->is_open();
  });
  return client;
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

}  // namespace
}  // namespace qv::daemon

// The IPC client against a real named-pipe server (under wine in the Windows test run).

#include "desktop/ipc_client.hpp"

#include <windows.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/runtime.hpp"

namespace qv::desktop {
namespace {

// Widens char by char, which is right for ASCII only; the pipe names used here are ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One pipe instance that answers one request line with `reply`, then closes.
class OneShotPipeServer {
 public:
  OneShotPipeServer(const std::string& name, std::string reply) {
    // Created on the caller's thread, so the name exists once the constructor returns. The limit
    // of one instance is what lets a second client find the pipe busy.
    pipe_ = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               1, 65536, 65536, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) {
      return;
    }
    thread_ = std::thread([this, reply = std::move(reply)] {
      // A client may connect between the creation of the pipe and this call; ERROR_PIPE_CONNECTED
      // reports that case and counts as success.
      if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        return;
      }
      char byte = 0;
      DWORD got = 0;
      // Reads byte by byte up to the line feed, which is not stored, so received() returns the
      // line without it.
      while (::ReadFile(pipe_, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
        received_.push_back(byte);
      }
      // Disconnecting discards data the client has not read yet, so the flush in between has to
      // wait until the reply has been taken.
      DWORD written = 0;
      ::WriteFile(pipe_, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
      ::FlushFileBuffers(pipe_);
      ::DisconnectNamedPipe(pipe_);
    });
  }
  // received() may have joined the thread already, hence the check. Otherwise the join lasts until
  // a client has connected and been served, so a test that creates the pipe must also connect to
  // it.
  ~OneShotPipeServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (pipe_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(pipe_);
    }
  }
  bool created() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // The request line, once the exchange is over.
  std::string received() {
    // Joining first means the thread has finished writing received_. A second call would join a
    // thread that is no longer joinable, so call this once.
    thread_.join();
    return received_;
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::string received_;
  std::thread thread_;
};

std::string test_pipe_name(std::string_view suffix) {
  // The process id keeps test processes running at the same time from sharing a pipe name.
  return fmt::format(R"(\\.\pipe\qv-test-{}-{})", ::GetCurrentProcessId(), suffix);
}

TEST(IpcClientWin32, ExchangeOverANamedPipe) {
  tools::Runtime runtime;
  const auto name = test_pipe_name("exchange");
  auto client = std::make_shared<IpcClient>(name);
  OneShotPipeServer server(name, "{\"status\":\"ok\",\"message\":\"PONG\"}\r\n");
  ASSERT_TRUE(server.created());
  // Asking for presence must not use up the single instance, or the request that follows would
  // fail.
  EXPECT_TRUE(daemon_pipe_present(*client));
  auto reply = runtime.run(ipc_request_with_timeout(client, {{"cmd", "SET_DNS"}, {"enabled", true}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["message"], "PONG");
  EXPECT_EQ(server.received(), R"({"cmd":"SET_DNS","enabled":true})");
}

TEST(IpcClientWin32, MissingAndBusyPipes) {
  tools::Runtime runtime;
  const auto none = std::make_shared<IpcClient>(test_pipe_name("none"));
  auto missing = runtime.run(ipc_request_with_timeout(none, {{"cmd", "STATUS"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(R"(Daemon Named Pipe error ("\\\\.\\pipe\\qv-test-)")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
  EXPECT_FALSE(daemon_pipe_present(*none));

  // The only instance is taken by another client: every open is busy.
  const auto name = test_pipe_name("busy");
  OneShotPipeServer server(name, "{}\n");
  ASSERT_TRUE(server.created());
  HANDLE other =
      ::CreateFileW(wide(name).c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const auto busy = std::make_shared<IpcClient>(name);
  // The wait for a free instance runs out: the daemon runs all the same.
  EXPECT_TRUE(daemon_pipe_present(*busy));
  const auto started = std::chrono::steady_clock::now();
  auto reply = runtime.run(ipc_request_with_timeout(busy, {{"cmd", "STATUS"}}));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().ends_with("(os error 231)")) << reply.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  DWORD written = 0;
  ::WriteFile(other, "{}\n", 3, &written, nullptr);
  ::CloseHandle(other);
}

}  // namespace
}  // namespace qv::desktop

#pragma once
// A client of the daemon's named pipe as the desktop opens it (read and write-data only, no instance
// creation), with blocking line reads and a read that never waits, for telling when the server closes.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/wait_until.hpp"

namespace qv::daemon::test {

inline std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class PipeClient {
 public:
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
  // Reads whatever the server writes, without ever waiting in a read, until it closes the pipe (true) or
  // `limit` passes; the lines read are counted.
  bool drain_until_closed(std::chrono::milliseconds limit, std::size_t& lines) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      DWORD available = 0;
      if (!::PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) {
        return ::GetLastError() == ERROR_BROKEN_PIPE;
      }
      if (available == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string chunk(available, '\0');
      DWORD size = 0;
      if (!::ReadFile(handle_, chunk.data(), available, &size, nullptr)) {
        return ::GetLastError() == ERROR_BROKEN_PIPE;
      }
      lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.begin() + size, '\n'));
    }
    return false;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD error_ = ERROR_SUCCESS;
  std::string pending_;
};

// Opens the pipe, again while the next instance is not there yet.
inline std::unique_ptr<PipeClient> open_when_ready(const std::string& name) {
  auto client = std::make_unique<PipeClient>(name);
  tools::wait_until([&] {
    if (!client->is_open()) {
      client = std::make_unique<PipeClient>(name);
    }
    return client->is_open();
  });
  return client;
}

}  // namespace qv::daemon::test

#pragma once
// The client side of the daemon's local pipe: Windows' named pipe, or on Linux the Unix-domain socket that
// stands in for it. One connection carries bytes both ways; reads and writes never block a thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::platform {

struct PipeOpenError {
  int os_code = 0;
  std::string system_text;
  // Every instance of the pipe is taken (Windows ERROR_PIPE_BUSY; Linux: the socket's backlog is full).
  bool busy = false;

  // "<system text> (os error <code>)"
  using formatted_by_message = void;
  std::string message() const;
};

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Writes every byte, continuing after partial writes.
  virtual asio::awaitable<std::error_code> write_all(std::string_view bytes) = 0;
  // Some bytes into `buffer`; the end of the stream is asio::error::eof.
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<char> buffer) = 0;
  // Closes the connection: a pending read or write completes at once with an error. Call it from the
  // executor the connection's operations complete on, never beside them from another thread.
  virtual void close() = 0;
};

using PipeOpenResult = Result<std::unique_ptr<PipeConnection>, PipeOpenError>;

// Opens one connection at once, without waiting for a free instance. Windows: the daemon may identify the
// client but not impersonate it, and only read and write-data access is asked for.
PipeOpenResult open_local_pipe(const asio::any_io_executor& executor, const std::string& name);

// Whether the pipe exists, waiting at most `wait` for a free instance: a pipe whose instances all stay busy
// exists (Windows: the wait runs out; Linux: the socket's backlog is full); only a missing pipe, or on Linux
// a socket that nobody listens on, does not.
bool local_pipe_present(const std::string& name, std::chrono::milliseconds wait);

}  // namespace qv::platform

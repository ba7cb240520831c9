#include "platform/local_pipe_client.hpp"

#include <windows.h>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

// A busy pipe is flagged apart from other failures because having all instances taken is a passing
// state that a caller can wait out.
PipeOpenError os_failure(DWORD code) {
  return PipeOpenError{static_cast<int>(code), system_error_text(static_cast<int>(code)), code == ERROR_PIPE_BUSY};
}

class PipeHandleConnection final : public PipeConnection {
 public:
  explicit PipeHandleConnection(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}

  // async_write repeats partial writes until all of bytes is out or an error occurs; the caller
  // must keep bytes alive until then.
  asio::awaitable<std::error_code> write_all(std::string_view bytes) override {
    std::error_code error;
    co_await asio::async_write(handle_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  // May deliver less than the buffer holds; the second value is what arrived, and reading on is up
  // to the caller.
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<char> buffer) override {
    std::error_code error;
    const std::size_t got = co_await handle_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                             asio::redirect_error(asio::use_awaitable, error));
    // A pipe whose server end has gone reads as a broken pipe: for the reader that is the end of the stream.
    if (error.value() == ERROR_BROKEN_PIPE && error.category() == asio::error::get_system_category()) {
      error = asio::error::eof;
    }
    co_return std::pair{error, got};
  }

  void close() override {
    std::error_code ignored;
    // Cancelling first makes pending operations finish with an error; failures of either call are
    // dropped, as the connection is going anyway.
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

 private:
  asio::windows::stream_handle handle_;
};

}  // namespace

PipeOpenResult open_local_pipe(const asio::any_io_executor& executor, const std::string& name) {
  const auto wide = win32::widen(name);
  if (!wide) {
    return err(os_failure(ERROR_INVALID_NAME));
  }
  // Read and write-data only: the daemon's access list grants interactive users no more, and asking for
  // GENERIC_WRITE (which includes creating pipe instances) would be refused.
  HANDLE pipe = ::CreateFileW(wide->c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    return err(os_failure(::GetLastError()));
  }
  asio::windows::stream_handle handle(executor);
  std::error_code error;
  handle.assign(pipe, error);
  // The stream has not taken the handle when assign fails, so it is closed by hand.
  if (error) {
    ::CloseHandle(pipe);
    return err(os_failure(static_cast<DWORD>(error.value())));
  }
  return std::unique_ptr<PipeConnection>(std::make_unique<PipeHandleConnection>(std::move(handle)));
}

bool local_pipe_present(const std::string& name, std::chrono::milliseconds wait) {
  const auto wide = win32::widen(name);
  if (!wide) {
    return false;
  }
  if (::WaitNamedPipeW(wide->c_str(), static_cast<DWORD>(wait.count()))) {
    return true;
  }
  // A wait that runs out means every instance stayed busy: the daemon runs, only a pipe that does not exist
  // means it does not (and starting another would only fail on its first-instance flag).
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace qv::platform

/*
 * Serves a named pipe over asio's completion port: create_pipe_instance makes one listening end,
 * wait_for_client suspends until a client connects to it, and take_connection moves the connected
 * stream out. An instance carries a single client, so a caller that wants to go on listening
 * creates another. Instances of one server share its name and executor, and the whole process
 * shares one security descriptor.
 */
#include "platform/local_pipe_server.hpp"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

constexpr DWORD kPipeBufferSize = 65536;

std::error_code system_error(DWORD code) { return {static_cast<int>(code), asio::error::get_system_category()}; }

// Converted on first use and kept for the life of the process: every instance uses the same one.
Result<PSECURITY_DESCRIPTOR, std::error_code> pipe_security_descriptor() {
  static std::mutex mutex;
  static PSECURITY_DESCRIPTOR kept = nullptr;
  std::lock_guard lock(mutex);
  // A failed conversion leaves kept null, so the next call tries again. The descriptor is not
  // freed, since later instances reuse the pointer.
  if (kept == nullptr) {
    PSECURITY_DESCRIPTOR converted = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1, &converted,
                                                                nullptr) ||
        converted == nullptr) {
      return err(system_error(::GetLastError()));
    }
    kept = converted;
  }
  return kept;
}

}  // namespace

struct LocalPipeServer::State {
  asio::any_io_executor executor;
  std::wstring wide_name;
};

// Empty here: take_connection passes a null one.
struct ConnectedPipe::Slot {};

struct PipeInstance::Impl {
  explicit Impl(PipeStream stream) : handle(std::move(stream)) {}
  PipeStream handle;
};

bool is_end_of_stream(const std::error_code& error) {
  // A client that closes its end makes the server's reads fail with "broken pipe".
  return error == asio::error::eof ||
         (error.category() == asio::error::get_system_category() && error.value() == ERROR_BROKEN_PIPE);
}

PipeInstance::PipeInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeInstance::PipeInstance(PipeInstance&&) noexcept = default;
PipeInstance& PipeInstance::operator=(PipeInstance&&) noexcept = default;
// Defaulted below Impl's definition, because unique_ptr needs the complete type to delete it.
PipeInstance::~PipeInstance() = default;

// Wraps ConnectNamedPipe as an awaitable. The overlapped_ptr owns the OVERLAPPED and the
// completion handler, and a path through the lambda must end in complete() or release(), or the
// waiter is never resumed. The instance must outlive the wait, as the lambda holds a reference to
// its stream.
asio::awaitable<std::error_code> PipeInstance::wait_for_client() {
  PipeStream& handle = impl_->handle;
  std::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&handle](auto handler) {
        // A cancelled wait (the loop's task aborted) stops the pending connect; the slot is let go at the end,
        // before the OVERLAPPED it names goes away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::windows::overlapped_ptr connect(
            handle.get_executor(), [handler = std::move(handler), slot](std::error_code result, std::size_t) mutable {
              if (slot.is_connected()) {
                slot.clear();
              }
              std::move(handler)(result);
            });
        OVERLAPPED* pending = connect.get();
        const BOOL done = ::ConnectNamedPipe(handle.native_handle(), pending);
        const DWORD last = ::GetLastError();
        if (!done && last == ERROR_PIPE_CONNECTED) {
          connect.complete(std::error_code(), 0);  // the client came before the wait
        } else if (!done && last != ERROR_IO_PENDING) {
          // Nothing was queued, so no completion will arrive and the error must be delivered by
          // hand.
          connect.complete(system_error(last), 0);
        } else {
          // Naming this OVERLAPPED cancels just the connect, not other work on the handle; the
          // wait then ends with an operation-aborted error.
          if (slot.is_connected()) {
            slot.assign(
                [native = handle.native_handle(), pending](asio::cancellation_type) { ::CancelIoEx(native, pending); });
          }
          connect.release();  // the completion port reports the end
        }
      },
      token);
  co_return error;
}

// Callable on an rvalue only, since it moves the stream out: the instance must not be waited on
// afterwards.
ConnectedPipe PipeInstance::take_connection() && { return ConnectedPipe(std::move(impl_->handle), nullptr); }

LocalPipeServer::LocalPipeServer(asio::any_io_executor executor, std::string name)
    : name_(std::move(name)),
      state_(std::make_shared<State>(State{std::move(executor), win32::widen(name_).value_or(std::wstring())})) {}

LocalPipeServer::~LocalPipeServer() = default;

// With first set, Windows refuses the name when another pipe already holds it, so a second server
// fails here rather than sharing the name. Later instances must pass false, or they would collide
// with the first.
Result<PipeInstance, std::error_code> LocalPipeServer::create_pipe_instance(bool first) {
  auto descriptor = pipe_security_descriptor();
  if (!descriptor) {
    return err(descriptor.error());
  }
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), *descriptor, FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // A byte stream has no message borders, so a read may return part of a write or several joined.
  // Clients on other machines are refused.
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE handle = ::CreateNamedPipeW(state_->wide_name.c_str(), open_mode, pipe_mode, kMaxPipeInstances,
                                     kPipeBufferSize, kPipeBufferSize, 0, &attributes);
  if (handle == INVALID_HANDLE_VALUE) {
    return err(system_error(::GetLastError()));
  }
  PipeStream stream(state_->executor);
  std::error_code error;
  stream.assign(handle, error);
  // Ownership passes to the stream only when assign succeeds.
  if (error) {
    ::CloseHandle(handle);
    return err(error);
  }
  return PipeInstance(std::make_unique<PipeInstance::Impl>(std::move(stream)));
}

// Nothing to do: Windows drops a pipe's name when its last handle closes.
void LocalPipeServer::release_name() noexcept {}

}  // namespace qv::platform

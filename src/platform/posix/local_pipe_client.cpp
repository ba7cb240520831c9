/*
 * Opens client connections to a Unix stream socket and wraps them for use from coroutines. Both
 * the open and the presence test go through one non-blocking connect that yields a raw descriptor
 * or an errno value. Opening hands that descriptor to an asio socket, which then owns it; the
 * presence test closes it at once.
 */
#include "platform/local_pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace qv::platform {
namespace {

// The last field is true only for EAGAIN, so a caller can tell a full backlog from other failures.
PipeOpenError os_failure(int code) {
  return PipeOpenError{code, std::error_code(code, std::generic_category()).message(), code == EAGAIN};
}

class SocketConnection final : public PipeConnection {
 public:
  explicit SocketConnection(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::error_code> write_all(std::string_view bytes) override {
    // redirect_error puts a failure into `error`, so the coroutine returns it instead of throwing.
    std::error_code error;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  // May return fewer bytes than the buffer holds; the end of the stream arrives as an error code,
  // not as a plain zero count.
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<char> buffer) override {
    std::error_code error;
    const std::size_t got = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                             asio::redirect_error(asio::use_awaitable, error));
    co_return std::pair{error, got};
  }

  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

// A non-blocking connect: a Unix socket accepts or refuses at once, and a full backlog gives EAGAIN
// instead of a wait, which is how the daemon's "every instance busy" shows here.
Result<int, int> connect_now(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for a terminating NUL, and a NUL inside it would cut the path short.
  // An empty name gets the same ENAMETOOLONG.
  if (name.empty() || name.size() >= sizeof address.sun_path || name.find('\0') != std::string::npos) {
    return err(ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return err(errno);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may change errno.
    const int code = errno;
    ::close(fd);
    return err(code);
  }
  return fd;
}

}  // namespace

PipeOpenResult open_local_pipe(const asio::any_io_executor& executor, const std::string& name) {
  auto fd = connect_now(name);
  if (!fd) {
    return err(os_failure(fd.error()));
  }
  asio::local::stream_protocol::socket socket(executor);
  std::error_code error;
  // The socket owns the descriptor only after assign succeeds; on failure it is still ours to
  // close.
  socket.assign(asio::local::stream_protocol(), *fd, error);
  if (error) {
    ::close(*fd);
    return err(os_failure(error.value()));
  }
  return std::unique_ptr<PipeConnection>(std::make_unique<SocketConnection>(std::move(socket)));
}

bool local_pipe_present(const std::string& name, std::chrono::milliseconds) {
  // The connect never waits, so it stays within any bound the caller gives.
  auto fd = connect_now(name);
  if (fd) {
    ::close(*fd);
    return true;
  }
  // EAGAIN means that a server is listening but its queue is full, so the pipe counts as present.
  return fd.error() == EAGAIN;
}

}  // namespace qv::platform

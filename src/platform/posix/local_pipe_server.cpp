#include "platform/local_pipe_server.hpp"
#include "common/log_targets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "platform/posix/unique_fd.hpp"

namespace qv::platform {
namespace {

using asio::local::stream_protocol;
using posix::UniqueFd;

// Clients that may wait for the accept loop; beyond them a client's non-blocking connect gets EAGAIN.
constexpr int kListenBacklog = 128;

std::error_code last_error() { return {errno, std::system_category()}; }

// The socket's folder must be a real directory of this user that nobody else can write to, or another
// user could swap the socket for one of their own.
std::error_code check_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    if (::chmod(folder.c_str(), 0755) != 0) {  // the umask may have taken bits that clients need
      return last_error();
    }
  } else if (errno != EEXIST) {
    return last_error();
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return last_error();
  }
  if (!S_ISDIR(info.st_mode)) {
    return make_error_code(PipeFolderError::NotADirectory);
  }
  if (info.st_uid != ::geteuid()) {
    return make_error_code(PipeFolderError::OtherOwner);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error_code(PipeFolderError::WritableByOthers);
  }
  return {};
}

// Only the holder of the lock removes a socket left behind by a server that ended without removing it.
std::error_code remove_stale_socket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? std::error_code() : last_error();
  }
  if (!S_ISSOCK(info.st_mode)) {
    return std::make_error_code(std::errc::file_exists);
  }
  return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
}

// Failures that would repeat at once; the wait pauses before it reports one, so the accept loop does not spin.
bool is_resource_shortage(const std::error_code& error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::no_buffer_space || error == std::errc::not_enough_memory;
}

void log_peer(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
    QV_DEBUG(kDaemonTarget, "Pipe client connected: pid {} uid {} gid {}", peer.pid, peer.uid, peer.gid);
  }
}

}  // namespace

struct LocalPipeServer::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor) {}

  stream_protocol::acceptor acceptor;
  UniqueFd lock;
  std::mutex mutex;
  std::size_t instances = 0;  // under mutex
  bool claimed = false;       // set once by create_pipe_instance(true), then only read
};

struct ConnectedPipe::Slot {
  explicit Slot(std::shared_ptr<LocalPipeServer::State> server) : state(std::move(server)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    std::lock_guard lock(state->mutex);
    --state->instances;
  }
  std::shared_ptr<LocalPipeServer::State> state;
};

struct PipeInstance::Impl {
  std::shared_ptr<ConnectedPipe::Slot> slot;
  std::optional<PipeStream> connected;
};

bool is_end_of_stream(const std::error_code& error) { return error == asio::error::eof; }

PipeInstance::PipeInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeInstance::PipeInstance(PipeInstance&&) noexcept = default;
PipeInstance& PipeInstance::operator=(PipeInstance&&) noexcept = default;
PipeInstance::~PipeInstance() = default;

asio::awaitable<std::error_code> PipeInstance::wait_for_client() {
  auto& state = *impl_->slot->state;
  PipeStream client(state.acceptor.get_executor());
  std::error_code error;
  co_await state.acceptor.async_accept(client, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    if (is_resource_shortage(error)) {
      asio::steady_timer pause(state.acceptor.get_executor(), std::chrono::milliseconds(100));
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return error;
  }
  log_peer(client.native_handle());
  impl_->connected.emplace(std::move(client));
  co_return std::error_code();
}

ConnectedPipe PipeInstance::take_connection() && {
  return ConnectedPipe(std::move(*impl_->connected), std::move(impl_->slot));
}

LocalPipeServer::LocalPipeServer(asio::any_io_executor executor, std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>(std::move(executor))) {}

LocalPipeServer::~LocalPipeServer() { release_name(); }

Result<PipeInstance, std::error_code> LocalPipeServer::create_pipe_instance(bool first) {
  if (first) {
    if (state_->claimed) {
      return err(std::make_error_code(std::errc::address_in_use));
    }
    const std::string folder = std::filesystem::path(name_).parent_path().string();
    if (auto error = check_folder(folder.empty() ? "." : folder)) {
      return err(error);
    }
    UniqueFd lock(::open((name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
      return err(last_error());
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // Another server holds the name; its socket is left alone.
      return err(errno == EWOULDBLOCK ? std::make_error_code(std::errc::address_in_use) : last_error());
    }
    if (auto error = remove_stale_socket(name_)) {
      return err(error);
    }
    std::error_code error;
    if (name_.size() >= sizeof(sockaddr_un::sun_path)) {
      return err(std::make_error_code(std::errc::filename_too_long));
    }
    stream_protocol::acceptor& acceptor = state_->acceptor;
    if (acceptor.open(stream_protocol(), error); error) {
      return err(error);
    }
    if (acceptor.bind(stream_protocol::endpoint(name_), error); error) {
      return err(error);
    }
    // Any local user may connect, as interactive users may open the Windows pipe.
    if (::chmod(name_.c_str(), 0666) != 0) {
      return err(last_error());
    }
    if (acceptor.listen(kListenBacklog, error); error) {
      return err(error);
    }
    state_->lock = std::move(lock);
    state_->claimed = true;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->instances >= kMaxPipeInstances) {
      return err(std::make_error_code(std::errc::device_or_resource_busy));
    }
    ++state_->instances;
  }
  auto impl = std::make_unique<PipeInstance::Impl>();
  impl->slot = std::make_shared<ConnectedPipe::Slot>(state_);
  return PipeInstance(std::move(impl));
}

void LocalPipeServer::release_name() noexcept {
  if (state_->claimed && state_->lock.get() >= 0) {
    ::unlink(name_.c_str());
    state_->lock.reset();
  }
}

}  // namespace qv::platform

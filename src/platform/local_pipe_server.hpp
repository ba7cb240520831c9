#pragma once
// The serving side of the daemon's local pipe. Windows: instances of a named pipe, overlapped and driven by
// the runtime, with an access list for the local system, administrators and interactive users, remote
// clients refused. Linux stand-in: a Unix-domain stream socket in a folder of its own, one server per path
// (a lock file beside the socket), where an "instance" is the right to accept one client, so the same
// instance limit holds; a client is served only when its user is root, the server's own or a login account
// (UID_MIN..UID_MAX of /etc/login.defs), as the access list keeps service accounts out.
//
// The daemon's accept loop creates one instance at a time, waits on it for a client and hands the
// connected instance to a task of its own.

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "common/result.hpp"

namespace qv::platform {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// Instances that may exist at once, connected or listening.
inline constexpr std::size_t kMaxPipeInstances = 254;

// The pipe's access list: generic all for the local system, the administrators and the owner (so a daemon
// that is not elevated can still make its next instances); read and write-data for interactive users, who
// lack FILE_CREATE_PIPE_INSTANCE (a part of generic write) and so cannot put up an instance of their own.
inline constexpr const wchar_t* kPipeSecurityDescriptor = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)(A;;GA;;;OW)";

// Why the Linux stand-in refuses its socket's folder: another user could replace the socket there.
enum class PipeFolderError { NotADirectory = 1, OtherOwner, WritableByOthers };
const std::error_category& pipe_folder_category() noexcept;
inline std::error_code make_error_code(PipeFolderError error) noexcept {
  return {static_cast<int>(error), pipe_folder_category()};
}

// True when a read error means the client has closed its side (a closed named pipe reads as broken).
bool is_end_of_stream(const std::error_code& error);

class ConnectedPipe;

class PipeInstance {
 public:
  struct Impl;
  explicit PipeInstance(std::unique_ptr<Impl> impl);
  PipeInstance(PipeInstance&&) noexcept;
  PipeInstance& operator=(PipeInstance&&) noexcept;
  ~PipeInstance();  // closes an instance that was never handed over

  // Waits for a client to connect; a client that connected before the wait began counts as connected.
  // Linux: a client whose user the access list would keep out is closed unanswered (with a WARN at most
  // once a second) and the wait goes on.
  asio::awaitable<std::error_code> wait_for_client();
  // The connected instance; only after a successful wait.
  ConnectedPipe take_connection() &&;

 private:
  std::unique_ptr<Impl> impl_;
};

class ConnectedPipe {
 public:
  struct Slot;  // what keeps the instance counted while the client is connected
  ConnectedPipe(PipeStream stream, std::shared_ptr<Slot> slot);
  ConnectedPipe(ConnectedPipe&&) noexcept;
  ConnectedPipe& operator=(ConnectedPipe&&) noexcept;
  ~ConnectedPipe();  // closes the instance; the client then reads end-of-file

  PipeStream& stream() noexcept { return stream_; }

 private:
  PipeStream stream_;
  std::shared_ptr<Slot> slot_;
};

class LocalPipeServer {
 public:
  // `name`: the pipe name on Windows, the socket path elsewhere (platform/local_pipe_name.hpp).
  LocalPipeServer(asio::any_io_executor executor, std::string name);
  LocalPipeServer(const LocalPipeServer&) = delete;
  LocalPipeServer& operator=(const LocalPipeServer&) = delete;
  ~LocalPipeServer();

  // A new listening instance. The first one also claims the name and fails while another server (of this
  // process or another) holds it; later ones fail with the busy error while every instance is in use.
  Result<PipeInstance, std::error_code> create_pipe_instance(bool first);

  const std::string& name() const noexcept { return name_; }

  // Takes the name away before the process ends (Linux: removes the socket file, which only the holder
  // of the name does); nothing on Windows, where the pipe goes with its last handle.
  void release_name() noexcept;

  struct State;

 private:
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::platform

template <>
struct std::is_error_code_enum<qv::platform::PipeFolderError> : std::true_type {};

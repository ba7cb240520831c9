#include "platform/elevated_start.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_launcher.hpp"

namespace qv::platform {

bool local_pipe_answers(std::string_view pipe_name, std::chrono::milliseconds wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pipe_name.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, pipe_name.data(), pipe_name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool present = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN) {
    present = true;  // EAGAIN: every slot of the daemon's backlog is taken, so it runs
  } else if (errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    present = ::poll(&entry, 1, static_cast<int>(wait.count())) == 1 &&
              ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return present;
}

ElevatedStart start_elevated(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  const DetachedOptions options{.discard_output = true, .working_folder = working_folder.string()};
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> args = root ? std::vector<std::string>{} : std::vector<std::string>{program.string()};
  const auto started = start_detached(root ? program.string() : "pkexec", args, options);
  if (!started)
    return {false, static_cast<std::uint64_t>(started.error().os_code)};
  return {true, 0};
}

}  // namespace qv::platform

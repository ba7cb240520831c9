#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.hpp"
#include "platform/system_error_text.hpp"

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

LaunchError os_failure(LaunchError::Kind kind, int code) {
  return LaunchError{kind, code, system_error_text(code), {}};
}

using Fd = posix::UniqueFd;

// Ties the C object's init and destroy to a scope, so early returns release it too. A copy would
// destroy it twice, hence no copying.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Milliseconds left until `deadline` for poll(), rounded up so that a wait never ends early;
// -1 (no limit) without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline)
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline already passed must become 0, because poll takes a negative timeout as no limit.
  // With 0.4 ms left, the rounding gives 1.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// SIGKILL cannot be caught, and the wait collects the status so that no zombie stays. Afterwards
// the pid may belong to another process and must not be used again.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

enum class ReadEnd { Eof, TimedOut, Failed };

// Appends what it reads to `out`; `error` is set only for Failed. Eof comes when the last copy of
// the write end is closed, which need not be the moment the child exits.
ReadEnd read_all(int fd, const std::optional<Clock::time_point>& deadline, std::string& out, int& error) {
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      error = errno;
      return ReadEnd::Failed;
    }
    if (ready == 0)
      return ReadEnd::TimedOut;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return ReadEnd::Eof;
    } else if (errno != EINTR) {
      error = errno;
      return ReadEnd::Failed;
    }
  }
}

// waitpid has no time limit of its own, so a bounded wait polls with a short, growing pause.
Result<int, LaunchError> wait_for_exit(pid_t pid, const std::optional<Clock::time_point>& deadline,
                                       std::chrono::milliseconds timeout) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    // With WNOHANG a running child gives 0. Without a deadline the call blocks and never gives 0,
    // so the code below can rely on `deadline` having a value.
    const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid)
      return status;
    if (done < 0) {
      if (errno == EINTR)
        continue;
      // Kept before kill_and_reap, whose own calls may change errno.
      const int code = errno;
      kill_and_reap(pid);
      return qv::err(os_failure(LaunchError::Kind::WaitFailed, code));
    }
    const auto now = Clock::now();
    if (now >= *deadline) {
      kill_and_reap(pid);
      return qv::err(LaunchError{LaunchError::Kind::TimedOut, 0, {}, timeout});
    }
    // Sleeps for the pause or the time left, whichever is shorter. Pauses run 1, 2, 4, 8, 16 and
    // then 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The argument vector posix_spawnp takes; pointers into `program` and `args`, which must outlive it.
Result<std::vector<char*>, LaunchError> argument_vector(const std::string& program, std::span<const std::string> args) {
  // C strings end at the first NUL, so a text with one inside would reach the child cut short; it
  // is refused with EINVAL instead.
  if (has_nul(program))
    return qv::err(os_failure(LaunchError::Kind::StartFailed, EINVAL));
  std::vector<char*> argv;
  // Room for the program name in front and the null pointer that ends the list.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    if (has_nul(arg))
      return qv::err(os_failure(LaunchError::Kind::StartFailed, EINVAL));
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Children start with an empty signal mask and default dispositions: the desktop program blocks the
// signals its tray thread waits for, and a started program must not inherit that, or those signals
// could not stop it.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short flags = 0) {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // The signal mask and defaults set above take effect only with these two flags, so they are
    // added to whatever the caller passes.
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<std::uint32_t, LaunchError> start_detached(std::string_view program, std::span<const std::string> args,
                                                  const DetachedOptions& options) {
  const std::string program_name(program);
  auto argv = argument_vector(program_name, args);
  if (!argv)
    return qv::err(std::move(argv).error());

  SpawnActions actions;
  if (options.discard_output) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder.c_str());
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program_name.c_str(), actions.get(), attributes.get(), argv->data(), environ);
  if (spawned != 0)
    return qv::err(os_failure(LaunchError::Kind::StartFailed, spawned));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

Result<ProcessOutput, LaunchError> run_process(std::string_view program, std::span<const std::string> args,
                                               const LaunchOptions& options) {
  const std::string program_name(program);
  auto argv = argument_vector(program_name, args);
  if (!argv)
    return qv::err(std::move(argv).error());

  SpawnActions actions;
  Fd read_end;
  Fd write_end;
  // Without capture both descriptors stay empty and the child uses this process's own streams.
  if (options.capture_stdout) {
    int fds[2];
    // Close-on-exec, so children started at the same time from other threads do not hold
    // this pipe open and delay its end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return qv::err(os_failure(LaunchError::Kind::StartFailed, errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy on stdout does not inherit close-on-exec, so it survives into the new program while
    // the pipe's original descriptors close.
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  SpawnAttributes attributes;
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program_name.c_str(), actions.get(), attributes.get(), argv->data(), environ);
  // This process must drop its own write end before reading, or read_all would never see the end
  // of the pipe.
  write_end.reset();
  if (spawned != 0)
    return qv::err(os_failure(LaunchError::Kind::StartFailed, spawned));

  // Counted from after the spawn and covering both reading and waiting: with 5 s allowed, 3 s of
  // reading leaves 2 s for the exit.
  std::optional<Clock::time_point> deadline;
  if (options.timeout)
    deadline = Clock::now() + *options.timeout;
  const std::chrono::milliseconds timeout = options.timeout.value_or(std::chrono::milliseconds(0));

  ProcessOutput output;
  // Reading comes before waiting, since a child that fills the pipe blocks until someone empties
  // it and could not exit.
  if (options.capture_stdout) {
    int error = 0;
    switch (read_all(read_end.get(), deadline, output.stdout_bytes, error)) {
      case ReadEnd::Eof: break;
      case ReadEnd::TimedOut:
        // The child is ended before returning, and the output read so far is not passed on.
        kill_and_reap(pid);
        return qv::err(LaunchError{LaunchError::Kind::TimedOut, 0, {}, timeout});
      case ReadEnd::Failed: kill_and_reap(pid); return qv::err(os_failure(LaunchError::Kind::WaitFailed, error));
    }
  }

  auto status = wait_for_exit(pid, deadline, timeout);
  if (!status)
    return qv::err(std::move(status).error());
  // A child ended by a signal has no exit code, so the field keeps its initial value.
  if (WIFEXITED(*status))
    output.exit_code = WEXITSTATUS(*status);
  return output;
}

}  // namespace qv::platform

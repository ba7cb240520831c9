#pragma once
// Starting outside programs: a program name and an argument vector, never a shell, so no argument
// can be read as a command of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform {

struct LaunchOptions {
  // Windows: start the child without a console window (CREATE_NO_WINDOW). Ignored elsewhere.
  bool no_console_window = false;
  // Capture standard output (standard input and standard error then go to the null device);
  // otherwise the child shares this process's standard streams.
  bool capture_stdout = true;
  // A child still running after this long is killed and the launch fails with TimedOut.
  // Without it the launch waits as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessOutput {
  // The captured bytes exactly as the child wrote them; callers decode them (common/utf8.hpp).
  std::string stdout_bytes;
  // The exit code, read as signed 32 bits on Windows; none when the child ended by a signal.
  std::optional<std::int32_t> exit_code;
};

// "exit code: <code>" (in hexadecimal with 0x when the code is negative, as Windows' NTSTATUS codes are),
// or "terminated by a signal".
std::string exit_status_text(const std::optional<std::int32_t>& exit_code);

struct LaunchError {
  enum class Kind : std::uint8_t { StartFailed, WaitFailed, TimedOut };
  Kind kind;
  int os_code = 0;                       // the operating-system error code, for StartFailed and WaitFailed
  std::string system_text;               // the system's text for os_code
  std::chrono::milliseconds timeout{0};  // for TimedOut

  // "<system text> (os error <code>)", or for a child that was killed
  // "program did not finish within <duration> and was killed".
  using formatted_by_message = void;
  std::string message() const;
};

// Runs `program` with `args` and waits for it to end. A bare name is looked up on the search path;
// on Windows the current directory is left out of that search, as an elevated daemon must not run a
// program planted there.
// An argument that cannot be passed intact (containing a NUL) fails the launch.
Result<ProcessOutput, LaunchError> run_process(std::string_view program, std::span<const std::string> args,
                                               const LaunchOptions& options = {});

struct DetachedOptions {
  // Windows: start the child without a console window (CREATE_NO_WINDOW). Ignored elsewhere.
  bool no_console_window = false;
  // The child's standard streams go to the null device; otherwise it shares this process's streams.
  bool discard_output = false;
  // The child's working folder; this process's own when empty.
  std::string working_folder;
};

// Starts `program` with `args` without waiting for it: the child outlives this process. On Linux it gets
// a session of its own, the default signal mask and dispositions, and a thread that reaps it when it ends,
// so it leaves no zombie; on Windows its handles are closed at once. Gives the child's process id.
Result<std::uint32_t, LaunchError> start_detached(std::string_view program, std::span<const std::string> args,
                                                  const DetachedOptions& options = {});

}  // namespace qv::platform

#pragma once
// Making sure the privileged daemon runs: when its pipe does not answer, the daemon beside this program
// is started elevated, and nobody waits for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevated_start.hpp"
#include "platform/local_pipe_client.hpp"

namespace qv::desktop {

inline constexpr std::chrono::milliseconds kDaemonPipeWait{50};

#ifdef _WIN32
inline constexpr std::string_view kDaemonFileName = "quorvantelis-daemon.exe";
#else
inline constexpr std::string_view kDaemonFileName = "quorvantelis-daemon";
#endif

// What ensure_daemon_running looks at and starts through; the system's by default, fakes in tests.
struct DaemonStartSeams {
  std::string pipe_name;
  std::optional<std::filesystem::path> program_folder;
  std::function<bool(const std::string& pipe_name, std::chrono::milliseconds wait)> pipe_answers =
      platform::local_pipe_present;
  std::function<platform::ElevatedStart(const std::filesystem::path& program, const std::filesystem::path& folder)>
      start_elevated = platform::start_elevated;
};

// The system's seams for the daemon's pipe `pipe_name`, with this program's own folder.
DaemonStartSeams system_daemon_start(std::string pipe_name);

// Returns once the daemon was found, started or could not be started; logs what it did.
void ensure_daemon_running(const DaemonStartSeams& seams);

}  // namespace qv::desktop

#include "desktop/daemon_start.hpp"

#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/path_exists.hpp"
#include "common/quote.hpp"
#include "platform/program_folder.hpp"

namespace qv::desktop {

DaemonStartSeams system_daemon_start(std::string pipe_name) {
  DaemonStartSeams seams;
  seams.pipe_name = std::move(pipe_name);
  seams.program_folder = platform::own_program_folder();
  return seams;
}

void ensure_daemon_running(const DaemonStartSeams& seams) {
  // Without its own folder the program could only look in the current one, and an elevated start from
  // there would run whatever file was planted under the daemon's name.
  if (!seams.program_folder) {
    QV_WARN(kWinUiLogTarget, "Daemon executable not found at {}", quoted_path(kDaemonFileName));
    return;
  }
  const std::filesystem::path daemon = *seams.program_folder / std::filesystem::path(kDaemonFileName);
  const std::string daemon_text = quoted_path(path_text(daemon));
  if (!path_metadata_readable(daemon)) {
    QV_WARN(kWinUiLogTarget, "Daemon executable not found at {}", daemon_text);
    return;
  }
  if (seams.pipe_answers(seams.pipe_name, kDaemonPipeWait)) {
    QV_INFO(kWinUiLogTarget, "Privileged daemon already running on named pipe");
    return;
  }
  QV_INFO(kWinUiLogTarget, "Privileged daemon not detected on pipe. Requesting UAC elevation for: {}", daemon_text);
  const platform::ElevatedStart started = seams.start_elevated(daemon, *seams.program_folder);
  if (started.started)
    QV_INFO(kWinUiLogTarget, "Elevated daemon successfully spawned via ShellExecuteW");
  else
    QV_WARN(kWinUiLogTarget, "ShellExecuteW runas failed or canceled by user, code: {}", started.code);
}

}  // namespace qv::desktop

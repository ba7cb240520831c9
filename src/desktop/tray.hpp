#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace qv::desktop {

// Body of the tray thread: the tray icon whose open action shows the interface at `address` and whose
// "Sair" clears `is_running` and ends the process with exit code 0.
void run_tray(std::string address, std::shared_ptr<std::atomic<bool>> is_running);

// The end of "Sair": the lines logged so far are written (for at most two seconds), then the process ends
// at once with exit code 0.
[[noreturn]] void end_desktop_process();

}  // namespace qv::desktop

/*
 * Connects the platform's tray to the desktop program: opening launches the interface window at
 * the captured address, the icon is loaded on request in the size asked for, and ending goes to
 * platform::end_process_now.
 */
#include "desktop/tray.hpp"

#include <utility>

#include "desktop/browser_launcher.hpp"
#include "desktop/tray_icon.hpp"
#include "platform/tray.hpp"

namespace qv::desktop {

void run_tray(std::string address, std::shared_ptr<std::atomic<bool>> is_running) {
  const auto system = platform::system_window_system();
  platform::TrayCallbacks callbacks{
      .open = [address = std::move(address)] { launch_spa_window(address); },
      .icon = [system](platform::IconSize size) { return load_tray_icon(*system, size == platform::IconSize::Small); },
      .end_process = platform::end_process_now,
  };
  platform::run_tray(std::move(is_running), std::move(callbacks));
}

}  // namespace qv::desktop

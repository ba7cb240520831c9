#include "desktop/tray.hpp"

#include <utility>

#include "common/log.hpp"
#include "desktop/browser_launcher.hpp"
#include "desktop/tray_icon.hpp"
#include "platform/tray.hpp"

namespace qv::desktop {

void run_tray(std::string address, std::shared_ptr<std::atomic<bool>> is_running) {
  const auto system = platform::system_window_system();
  platform::TrayCallbacks callbacks{
      .open = [address = std::move(address)] { launch_spa_window(address); },
      .icon = [system](platform::IconSize size) { return load_tray_icon(*system, size == platform::IconSize::Small); },
      .end_process = end_desktop_process,
  };
  platform::run_tray(std::move(is_running), std::move(callbacks));
}

void end_desktop_process() {
  log::flush_before_exit();
  platform::end_process_now();
}

}  // namespace qv::desktop

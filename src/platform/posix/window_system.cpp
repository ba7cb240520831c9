#include "platform/window_system.hpp"

#include <unistd.h>

#include <thread>

#include "common/detached_thread.hpp"

namespace qv::platform {
namespace {

// Linux stand-in: programs and threads are real; there is no window to find or place, so the launcher's
// watcher ends in its fallback.
class PosixWindowSystem final : public WindowSystem {
 public:
  bool is_user_admin() const override { return ::geteuid() == 0; }
  Result<std::uint32_t, LaunchError> start_program(const std::string& program,
                                                   const std::vector<std::string>& args) const override {
    return start_detached(program, args, {.discard_output = true});
  }
  std::vector<TopLevelWindow> visible_windows() const override { return {}; }
  ScreenSize primary_screen_size() const override { return {}; }
  void show_window_at(NativeHandle, int, int, int, int) const override {}
  void set_window_icons(NativeHandle, NativeHandle, NativeHandle) const override {}
  NativeHandle load_icon(const std::vector<std::filesystem::path>&, IconSize) const override { return 0; }
  void run_detached_thread(std::function<void()> body) const override { spawn_detached_thread(std::move(body)); }
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const WindowSystem> system_window_system() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive together.
  static const auto instance = std::make_shared<const PosixWindowSystem>();
  return instance;
}

}  // namespace qv::platform

/*
 * Stands in for the desktop in single-process tests: public fields set beforehand decide what each
 * call returns, and each call that acts leaves a record to assert on. Calls are const, so the
 * records and the process id counter are mutable. No window, process, thread or real delay is
 * created.
 */
#pragma once
// A window system for the launcher's and the tray's tests: records every call and answers from a script.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.hpp"

namespace qv::tools {

class FakeWindowSystem final : public platform::WindowSystem {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> args;
  };

  // A window that is there from the `from_round`th call of visible_windows on (1 = first).
  struct ScriptedWindow {
    int from_round;
    platform::TopLevelWindow window;
  };

  // Script.
  bool admin = false;
  std::vector<std::string> failing_programs;     // start_program fails for these
  mutable std::uint32_t next_process_id = 7001;  // given to the next program started
  std::vector<ScriptedWindow> windows;           // in the system's order
  platform::ScreenSize screen{1920, 1080};
  // When true, the body finishes on the caller's thread before run_detached_thread returns; when
  // false, it is counted but never run.
  bool run_threads_inline = true;

  // Record.
  mutable std::vector<Start> starts;
  mutable int window_lists = 0;
  mutable int sleeps = 0;
  mutable int threads = 0;
  mutable std::vector<std::string> placements;
  mutable std::vector<std::vector<std::filesystem::path>> icon_loads;

  bool is_user_admin() const override { return admin; }
  Result<std::uint32_t, platform::LaunchError> start_program(const std::string& program,
                                                             const std::vector<std::string>& args) const override {
    // Recorded before the failure check, so a refused start shows up in starts too.
    starts.push_back({program, args});
    for (const std::string& failing : failing_programs) {
      if (failing == program)
        return qv::err(platform::LaunchError{platform::LaunchError::Kind::StartFailed, 5, "Access is denied.", {}});
    }
    // A failed start uses up no id: one failure followed by one success still yields 7001 by
    // default.
    return next_process_id++;
  }
  std::vector<platform::TopLevelWindow> visible_windows() const override {
    // Counted before the comparison, so a window with from_round 3 is absent from calls 1 and 2
    // and present from call 3 on.
    ++window_lists;
    std::vector<platform::TopLevelWindow> visible;
    for (const ScriptedWindow& scripted : windows) {
      if (window_lists >= scripted.from_round)
        visible.push_back(scripted.window);
    }
    return visible;
  }
  platform::ScreenSize primary_screen_size() const override { return screen; }
  void show_window_at(platform::NativeHandle handle, int x, int y, int width, int height) const override {
    // Handle 5 at 10,20 sized 300 by 200 is recorded as "show 5 10,20 300x200"; icon calls go into
    // the same list, which keeps their relative order.
    placements.push_back("show " + std::to_string(handle) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                         std::to_string(width) + "x" + std::to_string(height));
  }
  void set_window_icons(platform::NativeHandle handle, platform::NativeHandle large,
                        platform::NativeHandle small) const override {
    placements.push_back("icons " + std::to_string(handle) + " " + std::to_string(large) + " " + std::to_string(small));
  }
  platform::NativeHandle load_icon(const std::vector<std::filesystem::path>& files,
                                   platform::IconSize size) const override {
    icon_loads.push_back(files);
    // Made-up handles that differ by size, so a test can tell from the "icons" record whether
    // large and small were swapped.
    return size == platform::IconSize::Small ? 16 : 32;
  }
  void run_detached_thread(std::function<void()> body) const override {
    ++threads;
    if (run_threads_inline)
      body();
  }
  // Returns at once and ignores the duration, so a polling loop runs through its rounds without
  // waiting.
  void sleep_for(std::chrono::milliseconds) const override { ++sleeps; }
};

}  // namespace qv::tools

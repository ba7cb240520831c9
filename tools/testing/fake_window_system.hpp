/*
 * Public fields hold both the scripted answers and the record of calls, so a test sets them up,
 * runs the code under test and reads them back. The interface methods are const, which is why the
 * record fields are mutable. No real window, icon, thread or delay is involved.
 */
#pragma once
// A window system for the launcher's and the tray's tests: records every call and answers from a script.

#include <functional>
#include <mutex>
#include <optional>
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

  // Script.
  bool admin = false;
  std::vector<std::string> failing_programs;  // start_program fails for these
  // With 3, calls 1 and 2 find nothing and call 3 may succeed; a negative value means no window
  // ever appears.
  int window_appears_in_round = -1;           // find_window finds a window from this call on (1 = first)
  std::string window_title = "Quorvantelis";
  platform::NativeHandle window = 4242;
  platform::ScreenSize screen{1920, 1080};
  // When false, a thread body is counted but dropped without running.
  bool run_threads_inline = true;

  // Record.
  mutable std::vector<Start> starts;
  mutable int find_calls = 0;
  mutable int sleeps = 0;
  mutable int threads = 0;
  mutable std::vector<std::string> placements;
  mutable std::vector<std::vector<std::filesystem::path>> icon_loads;

  bool is_user_admin() const override { return admin; }
  Result<void, platform::LaunchError> start_program(const std::string& program,
                                                    const std::vector<std::string>& args) const override {
    // Recorded before the failure check, so failed starts appear in the list too.
    starts.push_back({program, args});
    for (const std::string& failing : failing_programs) {
      if (failing == program)
        return qv::err(platform::LaunchError{platform::LaunchError::Kind::StartFailed, 5, "Access is denied.", {}});
    }
    return {};
  }
  std::optional<platform::NativeHandle> find_window(
      const std::function<bool(std::string_view)>& matches) const override {
    ++find_calls;
    // The predicate is consulted only from the chosen round on, and it must still accept
    // window_title.
    if (window_appears_in_round < 0 || find_calls < window_appears_in_round || !matches(window_title))
      return std::nullopt;
    return window;
  }
  platform::ScreenSize primary_screen_size() const override { return screen; }
  void show_window_at(platform::NativeHandle handle, int x, int y, int width, int height) const override {
    // Gives text such as "show 4242 10,20 800x600". Icon calls go into the same list, so a test
    // can check the order of the two.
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
    // The handle depends on the size alone, so icons loaded here and then set on window 4242 are
    // recorded as "icons 4242 32 16".
    return size == platform::IconSize::Small ? 16 : 32;
  }
  void run_detached_thread(std::function<void()> body) const override {
    ++threads;
    if (run_threads_inline)
      body();
  }
  // Returns at once, so a polling loop runs through its rounds without real delay.
  void sleep_for(std::chrono::milliseconds) const override { ++sleeps; }
};

}  // namespace qv::tools

#pragma once
// The windowing calls of the interface's browser window and tray, behind one interface so that the
// launcher's logic is portable and tested with a fake. Windows implements them with the Win32 calls; the
// Linux stand-in starts programs and threads but knows no windows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace qv::platform {

using NativeHandle = std::uintptr_t;  // HWND or HICON as a number

enum class IconSize : std::uint8_t { Large, Small };

struct ScreenSize {
  int width = 0;
  int height = 0;
};

struct TopLevelWindow {
  NativeHandle handle = 0;
  std::string title;
  std::uint32_t process_id = 0;  // the process that made the window
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // IsUserAnAdmin: this program runs with administrator rights.
  virtual bool is_user_admin() const = 0;
  // Creates the process without waiting for it and releases its handles; gives its process id.
  virtual Result<std::uint32_t, LaunchError> start_program(const std::string& program,
                                                           const std::vector<std::string>& args) const = 0;
  // EnumWindows: the visible top-level windows with a non-empty title, in the system's order (topmost first).
  virtual std::vector<TopLevelWindow> visible_windows() const = 0;
  virtual ScreenSize primary_screen_size() const = 0;
  // SetWindowPos (SWP_NOZORDER | SWP_SHOWWINDOW), then SetForegroundWindow.
  virtual void show_window_at(NativeHandle window, int x, int y, int width, int height) const = 0;
  // WM_SETICON with ICON_BIG and ICON_SMALL.
  virtual void set_window_icons(NativeHandle window, NativeHandle large, NativeHandle small) const = 0;
  // LoadImageW of the first of `files` that exists and loads at the system's icon size, else the system's
  // application icon (LoadIconW IDI_APPLICATION). Never none.
  virtual NativeHandle load_icon(const std::vector<std::filesystem::path>& files, IconSize size) const = 0;
  // A detached operating-system thread; the program stops ("failed to spawn thread") when none can be made.
  virtual void run_detached_thread(std::function<void()> body) const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

std::shared_ptr<const WindowSystem> system_window_system();

}  // namespace qv::platform

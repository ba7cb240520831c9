#include "platform/window_system.hpp"

#include <windows.h>

#include <shlobj.h>

#include <thread>

#include "common/detached_thread.hpp"
#include "common/path_exists.hpp"
#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

// The EnumWindows callback: collects every visible window that has a title, for the launcher to pick from.
BOOL CALLBACK find_ui_window_proc(HWND window, LPARAM windows_address) {
  auto& windows = *reinterpret_cast<std::vector<TopLevelWindow>*>(windows_address);
  if (!::IsWindowVisible(window))
    return TRUE;
  wchar_t title[512];
  const int length = ::GetWindowTextW(window, title, 512);
  if (length <= 0)
    return TRUE;
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  windows.push_back({reinterpret_cast<NativeHandle>(window),
                     win32::narrow(std::wstring_view(title, static_cast<std::size_t>(length))), process});
  return TRUE;
}

HWND as_window(NativeHandle handle) { return reinterpret_cast<HWND>(handle); }

class Win32WindowSystem final : public WindowSystem {
 public:
  bool is_user_admin() const override { return ::IsUserAnAdmin() != 0; }

  Result<std::uint32_t, LaunchError> start_program(const std::string& program,
                                                   const std::vector<std::string>& args) const override {
    return start_detached(program, args);
  }

  std::vector<TopLevelWindow> visible_windows() const override {
    std::vector<TopLevelWindow> windows;
    ::EnumWindows(find_ui_window_proc, reinterpret_cast<LPARAM>(&windows));
    return windows;
  }

  ScreenSize primary_screen_size() const override {
    return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }

  void show_window_at(NativeHandle window, int x, int y, int width, int height) const override {
    ::SetWindowPos(as_window(window), nullptr, x, y, width, height, SWP_NOZORDER | SWP_SHOWWINDOW);
    ::SetForegroundWindow(as_window(window));
  }

  void set_window_icons(NativeHandle window, NativeHandle large, NativeHandle small) const override {
    // A zero handle leaves that icon as it is; sending it would remove the window's current icon.
    if (large)
      ::SendMessageW(as_window(window), WM_SETICON, ICON_BIG, static_cast<LPARAM>(large));
    if (small)
      ::SendMessageW(as_window(window), WM_SETICON, ICON_SMALL, static_cast<LPARAM>(small));
  }

  // The order of the files is their priority: a file that is unreadable or fails to load just
  // passes the turn to the next. The fallback is a shared system icon, which must not be
  // destroyed, unlike an icon loaded from a file.
  NativeHandle load_icon(const std::vector<std::filesystem::path>& files, IconSize size) const override {
    const bool small = size == IconSize::Small;
    const int width = ::GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
    const int height = ::GetSystemMetrics(small ? SM_CYSMICON : SM_CYICON);
    for (const auto& file : files) {
      if (!path_metadata_readable(file))
        continue;
      if (HANDLE icon = ::LoadImageW(nullptr, file.c_str(), IMAGE_ICON, width, height, LR_LOADFROMFILE))
        return reinterpret_cast<NativeHandle>(icon);
    }
    return reinterpret_cast<NativeHandle>(::LoadIconW(nullptr, IDI_APPLICATION));
  }

  void run_detached_thread(std::function<void()> body) const override { spawn_detached_thread(std::move(body)); }

  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const WindowSystem> system_window_system() {
  // Created on the first call, with thread-safe initialization, and shared by all later callers.
  static const auto instance = std::make_shared<const Win32WindowSystem>();
  return instance;
}

}  // namespace qv::platform

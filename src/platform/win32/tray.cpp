#include "platform/tray.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <utility>

#include "platform/tray_menu.hpp"
#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

// The record layouts the tray hands to the shell, as on 64-bit Windows.
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976);
static_assert(sizeof(void*) != 8 || sizeof(WNDCLASSEXW) == 80);
static_assert(WM_DESTROY == kWmDestroy && WM_COMMAND == kWmCommand && WM_APP == kWmApp && WM_TIMER == kWmTimer);
static_assert(WM_LBUTTONUP == kWmLButtonUp && WM_LBUTTONDBLCLK == kWmLButtonDblClk && WM_RBUTTONUP == kWmRButtonUp);

// Process-wide, filled before the window exists and afterwards touched only on the tray's thread.
struct TraySlots {
  std::shared_ptr<std::atomic<bool>> run_flag;
  TrayCallbacks callbacks;
  UINT taskbar_created = 0;
  NOTIFYICONDATAW record{};
  std::optional<TrayIconKeeper> icon;
};
// A window procedure is a plain function with no room for captured state, so it reaches the flag
// and callbacks through this single instance.
TraySlots& slots() {
  static TraySlots instance;
  return instance;
}

DWORD shell_code(TrayIconCall call) {
  switch (call) {
    case TrayIconCall::Add: return NIM_ADD;
    case TrayIconCall::Modify: return NIM_MODIFY;
    case TrayIconCall::Delete: break;
  }
  return NIM_DELETE;
}

// Adds the icon; while the shell refuses it, the timer tries again.
void show_icon(HWND window, bool again) {
  TrayIconKeeper& icon = *slots().icon;
  if (again ? icon.show_again() : icon.show())
    ::KillTimer(window, kIconRetryTimer);
  else
    ::SetTimer(window, kIconRetryTimer, kIconRetryMilliseconds, nullptr);
}

void show_menu(HWND window) {
  POINT cursor{};
  ::GetCursorPos(&cursor);
  // Foreground first, so that the menu closes when the player clicks elsewhere.
  ::SetForegroundWindow(window);
  HMENU menu = ::CreatePopupMenu();
  for (const TrayMenuEntry& entry : kTrayMenu) {
    if (entry.separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      const std::wstring text = win32::widen(entry.text).value_or(std::wstring());
      ::AppendMenuW(menu, MF_STRING, entry.id, text.c_str());
    }
  }
  ::TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
  // Without a message after the menu, the next click on the icon opens a menu that does not close.
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TraySlots& tray = slots();
  switch (tray_dispatch(message, wparam, lparam, tray.taskbar_created)) {
    case TrayAction::PostQuit:
      // With the window, so that a process that ends at once leaves no dead icon behind.
      ::KillTimer(window, kIconRetryTimer);
      if (tray.icon)
        tray.icon->remove();
      ::PostQuitMessage(0);
      return 0;
    case TrayAction::Open:
      if (tray.callbacks.open)
        tray.callbacks.open();
      return 0;
    case TrayAction::Quit:
      if (tray.run_flag)
        tray.run_flag->exchange(false);
      ::DestroyWindow(window);
      if (tray.callbacks.end_process)
        tray.callbacks.end_process();
      return 0;
    case TrayAction::ShowMenu: show_menu(window); return 0;
    case TrayAction::AddIcon:
      if (tray.icon)
        show_icon(window, message == tray.taskbar_created);
      return 0;
    case TrayAction::Ignore: return 0;
    case TrayAction::Default: break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Without an icon callback the result is null, which the window class accepts as a default icon.
HICON icon_of(const TrayCallbacks& callbacks, IconSize size) {
  return callbacks.icon ? reinterpret_cast<HICON>(callbacks.icon(size)) : nullptr;
}

}  // namespace

void reserve_tray_signals() {}

void end_process_now() {
  // Writes out buffered C streams before the process ends.
  std::fflush(nullptr);
  ::ExitProcess(0);
}

void run_tray(std::shared_ptr<std::atomic<bool>> is_running, TrayCallbacks callbacks) {
  TraySlots& tray = slots();
  tray.run_flag = std::move(is_running);
  tray.callbacks = std::move(callbacks);
  tray.icon.reset();
  const TrayCallbacks& stored = tray.callbacks;
  const std::wstring taskbar_created = *win32::widen(kTaskbarCreatedMessage);
  tray.taskbar_created = ::RegisterWindowMessageW(taskbar_created.c_str());

  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  const std::wstring class_name = *win32::widen(kTrayClassName);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = tray_wnd_proc;
  window_class.hInstance = module;
  window_class.hIcon = icon_of(stored, IconSize::Large);
  window_class.hIconSm = icon_of(stored, IconSize::Small);
  window_class.lpszClassName = class_name.c_str();
  ::RegisterClassExW(&window_class);

  const std::wstring title = *win32::widen(kTrayWindowTitle);
  HWND window = ::CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr,
                                  nullptr, module, nullptr);
  // A program run as administrator gets Explorer's broadcast only when it lets it through.
  if (tray.taskbar_created != 0)
    ::ChangeWindowMessageFilterEx(window, tray.taskbar_created, MSGFLT_ALLOW, nullptr);

  NOTIFYICONDATAW& record = tray.record;
  record = NOTIFYICONDATAW{};
  record.cbSize = sizeof record;
  record.hWnd = window;
  record.uID = kTrayIconId;
  record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  record.uCallbackMessage = kTrayCallbackMessage;
  record.hIcon = icon_of(stored, IconSize::Small);
  const std::wstring tip = *win32::widen(kTrayTooltip);
  std::wcsncpy(record.szTip, tip.c_str(), std::size(record.szTip) - 1);
  tray.icon.emplace(stored.notify_icon ? stored.notify_icon : [&record](TrayIconCall call) {
    return ::Shell_NotifyIconW(shell_code(call), &record) != FALSE;
  });
  show_icon(window, false);

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  tray.icon->remove();
}

}  // namespace qv::platform

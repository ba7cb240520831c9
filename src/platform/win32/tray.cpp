/*
 * Shows an icon in the notification area and runs the message loop behind it. run_tray stores the
 * callbacks, creates a window without showing it, adds the icon and then blocks. Clicks and menu
 * choices arrive as messages at tray_wnd_proc, where tray_dispatch picks the action. The callbacks
 * run on the thread that called run_tray, so a slow one holds up the tray.
 */
#include "platform/tray.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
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
// tray_dispatch receives raw message numbers, so the project's own constants must equal the
// Windows ones.
static_assert(WM_DESTROY == kWmDestroy && WM_COMMAND == kWmCommand && WM_APP == kWmApp);
static_assert(WM_LBUTTONUP == kWmLButtonUp && WM_LBUTTONDBLCLK == kWmLButtonDblClk && WM_RBUTTONUP == kWmRButtonUp);

// Process-wide, filled before the window exists and only read afterwards.
struct TraySlots {
  std::shared_ptr<std::atomic<bool>> run_flag;
  TrayCallbacks callbacks;
};
// A window procedure is a plain function with no room for captured state, so it reaches the flag
// and callbacks through this single instance.
TraySlots& slots() {
  static TraySlots instance;
  return instance;
}

// TrackPopupMenu blocks until the menu closes and then sends the chosen entry's id to the window
// as WM_COMMAND, so the choice is handled in tray_wnd_proc and not here.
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
  ::DestroyMenu(menu);
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TraySlots& tray = slots();
  switch (tray_dispatch(message, wparam, lparam)) {
    case TrayAction::PostQuit: ::PostQuitMessage(0); return 0;
    case TrayAction::Open:
      if (tray.callbacks.open)
        tray.callbacks.open();
      return 0;
    case TrayAction::Quit:
      // The flag is cleared first, so other threads can see the stop before the window goes.
      // end_process comes last because it may not return.
      if (tray.run_flag)
        tray.run_flag->exchange(false);
      ::DestroyWindow(window);
      if (tray.callbacks.end_process)
        tray.callbacks.end_process();
      return 0;
    case TrayAction::ShowMenu: show_menu(window); return 0;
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
  // Must come before CreateWindowExW, which already sends messages to tray_wnd_proc before it
  // returns. The parameters are moved from here on, so the code below uses the stored callbacks.
  slots() = TraySlots{std::move(is_running), std::move(callbacks)};
  const TrayCallbacks& stored = slots().callbacks;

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

  NOTIFYICONDATAW record{};
  record.cbSize = sizeof record;
  // The window and uID together identify the icon; the same record removes it after the loop.
  record.hWnd = window;
  record.uID = kTrayIconId;
  record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  record.uCallbackMessage = kTrayCallbackMessage;
  record.hIcon = icon_of(stored, IconSize::Small);
  const std::wstring tip = *win32::widen(kTrayTooltip);
  // Copies at most one character less than the field holds. The record was zeroed, so a longer
  // tooltip is cut and still ends with a terminator.
  std::wcsncpy(record.szTip, tip.c_str(), std::size(record.szTip) - 1);
  ::Shell_NotifyIconW(NIM_ADD, &record);

  MSG message{};
  // GetMessageW returns 0 for the quit message and -1 for an error; both leave the loop and remove
  // the icon.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::Shell_NotifyIconW(NIM_DELETE, &record);
}

}  // namespace qv::platform

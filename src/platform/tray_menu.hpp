#pragma once
// What the tray's hidden window does with each message, and its two-item menu. Portable, so that the
// dispatch is tested everywhere; the Win32 window procedure follows it. The numbers are Win32's.

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::platform {

inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmApp = 0x8000;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;

inline constexpr std::uint32_t kTrayCallbackMessage = kWmApp + 1;
inline constexpr std::uint32_t kTrayIconId = 1001;
inline constexpr std::uint32_t kOpenCommand = 1001;
inline constexpr std::uint32_t kQuitCommand = 1002;
// The timer that adds the icon again while the shell refuses it (no taskbar yet at logon).
inline constexpr std::uint32_t kIconRetryTimer = 1;
inline constexpr std::uint32_t kIconRetryMilliseconds = 1000;
// The message Explorer sends every top-level window when it has made a new taskbar (after it restarted),
// which holds none of the icons of the old one.
inline constexpr std::string_view kTaskbarCreatedMessage = "TaskbarCreated";

inline constexpr std::string_view kTrayClassName = "QuorvantelisTrayClass";
inline constexpr std::string_view kTrayWindowTitle = "Quorvantelis Hidden Tray Window";
inline constexpr std::string_view kTrayTooltip = "Quorvantelis VOD & SmartDNS";

enum class TrayAction : std::uint8_t {
  PostQuit,  // WM_DESTROY: remove the icon, end the message loop
  Open,      // open the interface window
  Quit,      // clear the run flag, destroy the window, end the process
  ShowMenu,  // the right-click menu
  AddIcon,   // the icon retry timer, or a new taskbar: add the icon (again)
  Ignore,    // handled, nothing to do
  Default,   // DefWindowProcW
};

// `taskbar_created` is the number the system gave kTaskbarCreatedMessage (RegisterWindowMessageW).
TrayAction tray_dispatch(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                         std::uint32_t taskbar_created);

struct TrayMenuEntry {
  bool separator;
  std::uint32_t id;
  std::string_view text;
};

inline constexpr std::array<TrayMenuEntry, 3> kTrayMenu{{
    {false, kOpenCommand, "Abrir Quorvantelis"},
    {true, 0, ""},
    {false, kQuitCommand, "Sair"},
}};

}  // namespace qv::platform

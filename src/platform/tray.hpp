#pragma once
// The tray: an icon in the notification area whose clicks open the interface, and whose menu quits.
// Windows: a hidden window with its own message loop on the calling thread, which adds the icon again
// while the shell refuses it and whenever Explorer makes a new taskbar. Linux stand-in: the calling
// thread waits for signals, SIGUSR1 opening the interface and SIGTERM or SIGINT acting as "Sair".

#include <atomic>
#include <functional>
#include <memory>

#include "platform/tray_icon_keeper.hpp"
#include "platform/window_system.hpp"

namespace qv::platform {

struct TrayCallbacks {
  std::function<void()> open;                       // the interface window
  std::function<NativeHandle(IconSize size)> icon;  // the product icon
  std::function<void()> end_process;                // after "Sair"; the process ends with exit code 0
  // Tests: answers in place of the shell's Shell_NotifyIconW (empty: the shell's own).
  TrayIconKeeper::Shell notify_icon;
};

// Runs until the message loop ends ("Sair" ends the whole process before that). One tray per process: a
// second call replaces the stored run flag and callbacks.
void run_tray(std::shared_ptr<std::atomic<bool>> is_running, TrayCallbacks callbacks);

// Ends the process at once with exit code 0, after flushing the standard streams.
[[noreturn]] void end_process_now();

// Linux: blocks the tray's signals in the calling thread, before any other thread exists, so that every
// thread inherits the mask and only the tray thread's wait takes them. Nothing on Windows.
void reserve_tray_signals();

}  // namespace qv::platform

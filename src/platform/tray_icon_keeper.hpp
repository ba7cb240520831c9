#pragma once
// Keeps the tray's icon in the notification area. The shell refuses an icon before the taskbar exists (a
// program started at logon), and a restarted Explorer makes a taskbar without the icons of the old one;
// without the icon the player could quit only from the Task Manager.

#include <cstdint>
#include <functional>
#include <utility>

namespace qv::platform {

enum class TrayIconCall : std::uint8_t { Add, Modify, Delete };  // NIM_ADD, NIM_MODIFY, NIM_DELETE

class TrayIconKeeper {
 public:
  // Shell_NotifyIconW with the icon's record; true when the shell carried the call out.
  using Shell = std::function<bool(TrayIconCall)>;

  explicit TrayIconKeeper(Shell shell) : shell_(std::move(shell)) {}

  // Adds the icon unless it is there; whether it is there now. A refused add is checked with a modify:
  // a busy shell may report a time-out for an add it carried out, and a taskbar made anew for another
  // reason (a change of scaling) may have kept the icon.
  bool show();
  // The taskbar was made anew: the icon must be added to it, whatever was there before.
  bool show_again();
  // Takes the icon away when it is there.
  void remove();

  bool shown() const { return shown_; }

 private:
  Shell shell_;
  bool shown_ = false;
};

}  // namespace qv::platform

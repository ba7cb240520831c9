/*
 * Turns a window message into the action its caller carries out, without state or system calls;
 * unknown commands become Ignore, other unclaimed messages Default.
 */
#include "platform/tray_menu.hpp"

namespace qv::platform {

TrayAction tray_dispatch(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  switch (message) {
    case kWmDestroy: return TrayAction::PostQuit;
    case kWmCommand:
      // The whole wparam is compared, so a match needs a zero high word, as menu clicks send.
      if (wparam == kOpenCommand)
        return TrayAction::Open;
      if (wparam == kQuitCommand)
        return TrayAction::Quit;
      return TrayAction::Ignore;
    case kTrayCallbackMessage:
      if (lparam == kWmLButtonUp || lparam == kWmLButtonDblClk)
        return TrayAction::Open;
      if (lparam == kWmRButtonUp)
        return TrayAction::ShowMenu;
      return TrayAction::Default;
    default: return TrayAction::Default;
  }
}

}  // namespace qv::platform

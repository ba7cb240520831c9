#include "platform/tray_menu.hpp"

namespace qv::platform {

TrayAction tray_dispatch(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                         std::uint32_t taskbar_created) {
  // Registered message numbers lie in 0xC000..0xFFFF, so none of them is one of the numbers below; 0 means
  // the registration failed.
  if (taskbar_created != 0 && message == taskbar_created)
    return TrayAction::AddIcon;
  switch (message) {
    case kWmDestroy: return TrayAction::PostQuit;
    case kWmCommand:
      if (wparam == kOpenCommand)
        return TrayAction::Open;
      if (wparam == kQuitCommand)
        return TrayAction::Quit;
      return TrayAction::Ignore;
    case kWmTimer: return wparam == kIconRetryTimer ? TrayAction::AddIcon : TrayAction::Default;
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

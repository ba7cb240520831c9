#include "platform/tray_icon_keeper.hpp"

namespace qv::platform {

bool TrayIconKeeper::show() {
  if (!shown_)
    shown_ = shell_(TrayIconCall::Add) || shell_(TrayIconCall::Modify);
  return shown_;
}

bool TrayIconKeeper::show_again() {
  shown_ = false;
  return show();
}

void TrayIconKeeper::remove() {
  if (shown_)
    shell_(TrayIconCall::Delete);
  shown_ = false;
}

}  // namespace qv::platform

#include "platform/tray_menu.hpp"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(TrayMenu, DispatchesEachMessage) {
  struct Case {
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
    TrayAction action;
  };
  const Case cases[] = {
      {kWmDestroy, 0, 0, TrayAction::PostQuit},
      {kWmCommand, 1001, 0, TrayAction::Open},
      {kWmCommand, 1002, 0, TrayAction::Quit},
      {kWmCommand, 1003, 0, TrayAction::Ignore},
      {kWmCommand, 0, 0, TrayAction::Ignore},
      {0x8001, 1001, 0x202, TrayAction::Open},  // left click
      {0x8001, 1001, 0x203, TrayAction::Open},  // double click
      {0x8001, 1001, 0x205, TrayAction::ShowMenu},
      {0x8001, 1001, 0x200, TrayAction::Default},  // mouse move over the icon
      {0x8000, 0, 0x202, TrayAction::Default},
      {0x000F, 0, 0, TrayAction::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.message << " " << c.wparam << " " << c.lparam);
    EXPECT_EQ(tray_dispatch(c.message, c.wparam, c.lparam), c.action);
  }
}

}  // namespace
}  // namespace qv::platform

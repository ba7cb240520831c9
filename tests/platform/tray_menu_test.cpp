#include "platform/tray_menu.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "platform/tray_icon_keeper.hpp"

namespace qv::platform {
namespace {

constexpr std::uint32_t kTaskbarCreated = 0xC0F1;  // as RegisterWindowMessageW may give it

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
      {0x0113, kIconRetryTimer, 0, TrayAction::AddIcon},
      {0x0113, 7, 0, TrayAction::Default},  // a timer the tray did not set
      {kTaskbarCreated, 0, 0, TrayAction::AddIcon},
      {kTaskbarCreated + 1, 0, 0, TrayAction::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.message << " " << c.wparam << " " << c.lparam);
    EXPECT_EQ(tray_dispatch(c.message, c.wparam, c.lparam, kTaskbarCreated), c.action);
  }
  // Without the registered number, no message counts as a new taskbar.
  EXPECT_EQ(tray_dispatch(0, 0, 0, 0), TrayAction::Default);
}

TEST(TrayIconKeeper, AddsUntilTheShellTakesItAndChecksARefusedAdd) {
  std::vector<TrayIconCall> calls;
  std::vector<bool> answers;  // one per call, in order; true once they run out
  TrayIconKeeper keeper([&](TrayIconCall call) {
    calls.push_back(call);
    const bool answer = calls.size() > answers.size() || answers[calls.size() - 1];
    return answer;
  });
  using enum TrayIconCall;

  answers = {false, false};  // no taskbar: neither the add nor the check
  EXPECT_FALSE(keeper.show());
  EXPECT_EQ(calls, (std::vector{Add, Modify}));
  EXPECT_TRUE(keeper.show());
  EXPECT_TRUE(keeper.show());  // already there: nothing asked
  EXPECT_EQ(calls, (std::vector{Add, Modify, Add}));

  // A new taskbar: added again; one that kept the icon refuses the add, and the check finds it.
  calls.clear();
  answers = {true, false, true};
  EXPECT_TRUE(keeper.show_again());
  EXPECT_TRUE(keeper.show_again());
  EXPECT_EQ(calls, (std::vector{Add, Add, Modify}));

  calls.clear();
  keeper.remove();
  keeper.remove();
  EXPECT_FALSE(keeper.shown());
  EXPECT_EQ(calls, (std::vector{Delete}));
}

}  // namespace
}  // namespace qv::platform

#include "platform/tray.hpp"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tray_menu.hpp"
#include "testing/wait_until.hpp"

namespace qv::platform {
namespace {

// Windows need a display under wine: the test command runs this one under Xvfb.
bool has_display() { return ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

TEST(TrayWin32, HiddenWindowOpensOnClicksAndQuitsFromTheMenuCommand) {
  if (!has_display())
    GTEST_SKIP() << "no display for wine's windows; scripts/test-windows.sh runs this under Xvfb";
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> opens{0};
  std::atomic<int> icon_requests{0};
  std::atomic<bool> ended{false};
  std::thread tray([&] {
    run_tray(running, {.open = [&] { ++opens; },
                       .icon = [&](IconSize) -> NativeHandle {
                         ++icon_requests;
                         return reinterpret_cast<NativeHandle>(::LoadIconW(nullptr, IDI_APPLICATION));
                       },
                       .end_process = [&] { ended = true; }});
  });
  HWND window = nullptr;
  ASSERT_TRUE(tools::wait_until([&] {
    window = ::FindWindowW(L"QuorvantelisTrayClass", L"Quorvantelis Hidden Tray Window");
    return window != nullptr;
  }));
  EXPECT_FALSE(::IsWindowVisible(window));
  // The class's icons at both sizes, then the notification icon's.
  EXPECT_TRUE(tools::wait_until([&] { return icon_requests == 3; }));

  ::SendMessageW(window, WM_APP + 1, kTrayIconId, WM_LBUTTONUP);
  ::SendMessageW(window, WM_APP + 1, kTrayIconId, WM_LBUTTONDBLCLK);
  ::SendMessageW(window, WM_COMMAND, 1001, 0);
  ::SendMessageW(window, WM_COMMAND, 1003, 0);  // no such item
  ::SendMessageW(window, WM_APP + 1, kTrayIconId, WM_MOUSEMOVE);
  EXPECT_EQ(opens.load(), 3);
  EXPECT_TRUE(running->load());

  ::SendMessageW(window, WM_COMMAND, 1002, 0);  // "Sair"
  tray.join();                                  // the window is gone and the message loop ended
  EXPECT_TRUE(ended);
  EXPECT_FALSE(running->load());
  EXPECT_FALSE(::IsWindow(window));
}

// The right-click menu as the player sees it: "Abrir Quorvantelis", a separator, "Sair".
TEST(TrayWin32, RightClickShowsOpenASeparatorAndSair) {
  if (!has_display())
    GTEST_SKIP() << "no display for wine's windows; scripts/test-windows.sh runs this under Xvfb";
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread tray([&] {
    run_tray(running, {.open = [] {},
                       .icon = [](IconSize) -> NativeHandle {
                         return reinterpret_cast<NativeHandle>(::LoadIconW(nullptr, IDI_APPLICATION));
                       },
                       .end_process = [] {}});
  });
  HWND window = nullptr;
  ASSERT_TRUE(tools::wait_until([&] {
    window = ::FindWindowW(L"QuorvantelisTrayClass", L"Quorvantelis Hidden Tray Window");
    return window != nullptr;
  }));
  // Posted: the menu's own message loop holds the tray thread while it is open.
  ::PostMessageW(window, WM_APP + 1, kTrayIconId, WM_RBUTTONUP);
  HWND popup = nullptr;
  HMENU menu = nullptr;
  EXPECT_TRUE(tools::wait_until([&] {
    popup = ::FindWindowW(MAKEINTATOM(0x8000), nullptr);  // the system's popup-menu window class
    menu = popup ? reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0)) : nullptr;
    return menu != nullptr;
  }));
  if (menu) {
    const auto item_text = [&](int position) {
      wchar_t text[64] = {};
      ::GetMenuStringW(menu, position, text, 64, MF_BYPOSITION);
      return std::wstring(text);
    };
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof(separator);
    separator.fMask = MIIM_FTYPE;
    ASSERT_EQ(::GetMenuItemCount(menu), 3);
    EXPECT_EQ(item_text(0), L"Abrir Quorvantelis");
    EXPECT_EQ(::GetMenuItemID(menu, 0), 1001u);
    ASSERT_TRUE(::GetMenuItemInfoW(menu, 1, TRUE, &separator));
    EXPECT_NE(separator.fType & MFT_SEPARATOR, 0u);
    EXPECT_EQ(item_text(2), L"Sair");
    EXPECT_EQ(::GetMenuItemID(menu, 2), 1002u);
    ::SendMessageW(window, WM_CANCELMODE, 0, 0);  // the menu closes
  }
  ::SendMessageW(window, WM_COMMAND, 1002, 0);
  tray.join();
  EXPECT_FALSE(running->load());
}

}  // namespace
}  // namespace qv::platform

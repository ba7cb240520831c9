#include "platform/tray.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The tray on a thread of its own, with the shell's icon calls answered by the test.
class ScriptedShellTray {
 public:
  // `accept` answers each call; every call is recorded.
  explicit ScriptedShellTray(std::function<bool(TrayIconCall, int adds)> accept) : accept_(std::move(accept)) {
    thread_ = std::thread([this] {
      run_tray(running_, {.open = [] {},
                          .icon = [](IconSize) -> NativeHandle { return 0; },
                          .end_process = [this] { record("end"); },
                          .notify_icon = [this](TrayIconCall call) { return answer(call); }});
    });
  }
  ~ScriptedShellTray() {
    if (thread_.joinable()) {
      ::PostMessageW(window(), WM_COMMAND, kQuitCommand, 0);
      thread_.join();
    }
  }

  HWND window() {
    HWND found = nullptr;
    tools::wait_until([&] {
      found = ::FindWindowW(L"QuorvantelisTrayClass", L"Quorvantelis Hidden Tray Window");
      return found != nullptr;
    });
    return found;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t adds() const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "add"));
  }
  void quit_and_join() {
    ::SendMessageW(window(), WM_COMMAND, kQuitCommand, 0);
    thread_.join();
  }

 private:
  bool answer(TrayIconCall call) {
    const char* names[] = {"add", "modify", "delete"};
    record(names[static_cast<int>(call)]);
    return accept_(call, static_cast<int>(adds()));
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::function<bool(TrayIconCall, int)> accept_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

TEST(TrayWin32, IconAddedUntilTheShellTakesItAndAgainOnEveryNewTaskbar) {
  if (!has_display())
    GTEST_SKIP() << "no display for wine's windows; scripts/test-windows.sh runs this under Xvfb";
  // No taskbar yet: the first two adds are refused (and nothing is there to modify).
  std::atomic<bool> icon_kept{false};
  ScriptedShellTray tray([&](TrayIconCall call, int adds) {
    if (call == TrayIconCall::Add)
      return adds > 2 && !icon_kept;
    return call == TrayIconCall::Modify ? icon_kept.load() : true;
  });
  ASSERT_TRUE(tools::wait_until([&] { return tray.adds() == 3; }));
  EXPECT_EQ(tray.calls(), (std::vector<std::string>{"add", "modify", "add", "modify", "add"}));

  // Explorer restarted: its broadcast adds the icon to the new taskbar.
  const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  ::SendMessageW(tray.window(), taskbar_created, 0, 0);
  EXPECT_EQ(tray.adds(), 4u);
  // A new taskbar that kept the icon refuses the add; the icon is there, so no retry follows.
  icon_kept = true;
  ::SendMessageW(tray.window(), taskbar_created, 0, 0);
  EXPECT_EQ(tray.calls().back(), "modify");
  const std::size_t calls = tray.calls().size();

  // "Sair": the icon goes with the window, before the process ends.
  tray.quit_and_join();
  const auto all = tray.calls();
  EXPECT_EQ(all.size(), calls + 2);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"delete", "end"}));
}

// Records the messages the tray's loop takes for its window.
HHOOK null_hook = nullptr;
std::atomic<int> null_messages{0};
std::atomic<HWND> hooked_window{nullptr};
LRESULT CALLBACK count_null_messages(int code, WPARAM wparam, LPARAM lparam) {
  const MSG* message = reinterpret_cast<const MSG*>(lparam);
  if (code == HC_ACTION && wparam == PM_REMOVE && message->message == WM_NULL && message->hwnd == hooked_window)
    ++null_messages;
  return ::CallNextHookEx(null_hook, code, wparam, lparam);
}

TEST(TrayWin32, MenuIsFollowedByAMessageToTheWindow) {
  if (!has_display())
    GTEST_SKIP() << "no display for wine's windows; scripts/test-windows.sh runs this under Xvfb";
  ScriptedShellTray tray([](TrayIconCall, int) { return true; });
  const HWND window = tray.window();
  hooked_window = window;
  null_hook =
      ::SetWindowsHookExW(WH_GETMESSAGE, count_null_messages, nullptr, ::GetWindowThreadProcessId(window, nullptr));
  ASSERT_NE(null_hook, nullptr);
  ::PostMessageW(window, WM_APP + 1, kTrayIconId, WM_RBUTTONUP);
  // The menu is open; leaving it as a click elsewhere would.
  ASSERT_TRUE(tools::wait_until([] {
    const HWND menu = ::FindWindowW(L"#32768", nullptr);
    return menu != nullptr && ::IsWindowVisible(menu);
  }));
  EXPECT_EQ(null_messages.load(), 0);
  ::PostMessageW(window, WM_CANCELMODE, 0, 0);
  EXPECT_TRUE(tools::wait_until([] { return null_messages.load() == 1; }));
  ::UnhookWindowsHookEx(null_hook);
  tray.quit_and_join();
}

// The popup menu that the tray's thread shows, if any. Other programs (the shell) have windows of the
// popup-menu class too, and a message to one of them may never be answered.
BOOL CALLBACK find_open_menu(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  if (::GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32768" && ::IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// The right-click menu as the player sees it: "Abrir Quorvantelis", a separator, "Sair".
TEST(TrayWin32, RightClickShowsOpenASeparatorAndSair) {
  if (!has_display())
    GTEST_SKIP() << "no display for wine's windows; scripts/test-windows.sh runs this under Xvfb";
  ScriptedShellTray tray([](TrayIconCall, int) { return true; });
  const HWND window = tray.window();
  // Posted: the menu's own message loop holds the tray thread while it is open.
  ::PostMessageW(window, WM_APP + 1, kTrayIconId, WM_RBUTTONUP);
  const DWORD tray_thread = ::GetWindowThreadProcessId(window, nullptr);
  HMENU menu = nullptr;
  ASSERT_TRUE(tools::wait_until([&] {
    HWND popup = nullptr;
    ::EnumThreadWindows(tray_thread, find_open_menu, reinterpret_cast<LPARAM>(&popup));
    DWORD_PTR answer = 0;
    if (popup && ::SendMessageTimeoutW(popup, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer))
      menu = reinterpret_cast<HMENU>(answer);
    return menu != nullptr;
  }));
  const auto item_text = [&](int position) {
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, position, text, 64, MF_BYPOSITION);
    return std::wstring(text);
  };
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof(separator);
  separator.fMask = MIIM_FTYPE;
  EXPECT_EQ(::GetMenuItemCount(menu), 3);
  EXPECT_EQ(item_text(0), L"Abrir Quorvantelis");
  EXPECT_EQ(::GetMenuItemID(menu, 0), 1001u);
  EXPECT_TRUE(::GetMenuItemInfoW(menu, 1, TRUE, &separator));
  EXPECT_NE(separator.fType & MFT_SEPARATOR, 0u);
  EXPECT_EQ(item_text(2), L"Sair");
  EXPECT_EQ(::GetMenuItemID(menu, 2), 1002u);
  // The menu closes before "Sair": a window destroyed under its open menu may leave the menu's loop waiting.
  ::PostMessageW(window, WM_CANCELMODE, 0, 0);
  EXPECT_TRUE(tools::wait_until([&] {
    HWND popup = nullptr;
    ::EnumThreadWindows(tray_thread, find_open_menu, reinterpret_cast<LPARAM>(&popup));
    return popup == nullptr;
  }));
  tray.quit_and_join();
}

}  // namespace
}  // namespace qv::platform

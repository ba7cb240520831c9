#include "platform/window_system.hpp"

#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process_id.hpp"

namespace qv::platform {
namespace {

TEST(WindowSystemWin32, ListsVisibleTitledWindowsWithTheirProcess) {
  const HWND shown = ::CreateWindowExW(0, L"STATIC", L"Quorvantelis window test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                       nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  const HWND hidden = ::CreateWindowExW(0, L"STATIC", L"Quorvantelis hidden test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  const HWND untitled = ::CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                          ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(shown && hidden && untitled);
  ::ShowWindow(shown, SW_SHOWNOACTIVATE);
  ::ShowWindow(untitled, SW_SHOWNOACTIVATE);

  const auto windows = system_window_system()->visible_windows();
  const auto of = [&](HWND window) {
    return std::find_if(windows.begin(), windows.end(),
                        [&](const TopLevelWindow& w) { return w.handle == reinterpret_cast<NativeHandle>(window); });
  };
  ASSERT_NE(of(shown), windows.end());
  EXPECT_EQ(of(shown)->title, "Quorvantelis window test");
  EXPECT_EQ(of(shown)->process_id, current_process_id());
  EXPECT_EQ(of(hidden), windows.end());
  EXPECT_EQ(of(untitled), windows.end());
  for (const HWND window : {shown, hidden, untitled})
    ::DestroyWindow(window);
}

}  // namespace
}  // namespace qv::platform

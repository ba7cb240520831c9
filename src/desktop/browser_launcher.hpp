#pragma once
// Shows the interface page in a small application-mode window of an installed Chromium-family browser,
// centred at 380 x 580 with the product icon; the default browser opens it when none can be used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system.hpp"

namespace qv::desktop {

inline constexpr int kUiWindowWidth = 380;
inline constexpr int kUiWindowHeight = 580;
inline constexpr int kWatchRounds = 40;
inline constexpr std::chrono::milliseconds kWatchPause{100};
// For this many rounds (2 s) only the started browser's own windows are taken, so that an Explorer folder
// named Quorvantelis is not placed before the browser has drawn its window.
inline constexpr int kBrowserOnlyRounds = 20;

// The Chromium-family browsers that may be installed, in the order they are tried, before the filter:
// Edge, Chrome, Brave (and each EdgeWebView version) under ProgramFiles(x86), the same three under
// ProgramFiles, then Edge, Chrome, Brave and Opera under LOCALAPPDATA. A base folder that is unset or not
// valid Unicode adds nothing.
std::vector<std::filesystem::path> browser_candidates();
std::vector<std::filesystem::path> keep_existing_paths(std::vector<std::filesystem::path> candidates);

// LOCALAPPDATA\Quorvantelis\ui-profile, or the temporary folder's quorvantelis-profile without it.
std::filesystem::path ui_profile_folder();

std::vector<std::string> browser_arguments(std::string_view address, const std::filesystem::path& profile, bool admin);

// The interface window's title holds the product name, or the page's address while it loads; the tray's
// own hidden window never matches.
bool is_ui_window_title(std::string_view title, std::string_view address);

// The interface window among `windows` in the watcher's `round` (1 = first): never one of this program's
// own (`own` is its process id), first a titled match of the started browser's process `browser`, and from
// round kBrowserOnlyRounds + 1 on also another program's, for a browser that handed the page to an instance
// already running on the profile, or a launcher that runs the browser as another process.
std::optional<platform::NativeHandle> pick_ui_window(const std::vector<platform::TopLevelWindow>& windows,
                                                     std::string_view address, std::uint32_t browser, std::uint32_t own,
                                                     int round);

struct WindowPosition {
  int x;
  int y;
};
// Centred on a screen of that size; negative on a screen smaller than the window.
WindowPosition centred_position(platform::ScreenSize screen);

// Blocks its caller until a browser was created (or the default browser asked to open the address).
void launch_spa_window(const std::string& address, const platform::WindowSystem& system);
// The system's: the window system's launcher on Windows; on Linux xdg-open when a display is there,
// else a log line with the address.
void launch_spa_window(const std::string& address);

// Body of the watcher thread: finds, places and decorates the window of the browser process `browser`
// started, or opens the default browser.
void watch_ui_window(std::string address, std::uint32_t browser, const platform::WindowSystem& system);

}  // namespace qv::desktop

#include "desktop/browser_launcher.hpp"

#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/path_exists.hpp"
#include "common/quote.hpp"
#include "desktop/tray_icon.hpp"
#include "platform/environment.hpp"
#include "platform/process_id.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> folder_variable(std::string_view name) {
  const auto value = platform::environment_variable(name);
  if (!value)
    return std::nullopt;
  // Building the path from a u8string has the bytes decoded as UTF-8; a plain string would be read
  // in the system's narrow code page on Windows.
  return fs::path(std::u8string(value->begin(), value->end()));
}

void add_chromium_browsers(std::vector<fs::path>& out, const fs::path& base) {
  out.push_back(base / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  out.push_back(base / "Google" / "Chrome" / "Application" / "chrome.exe");
  out.push_back(base / "BraveSoftware" / "Brave-Browser" / "Application" / "brave.exe");
}

// The result is dropped because this is already the last resort.
void open_in_default_browser(const std::string& address, const platform::WindowSystem& system) {
  (void)system.start_program("cmd", {"/c", "start", address});
}

// "http://127.0.0.1:4545" gives "127.0.0.1:4545".
std::string_view host_and_port(std::string_view address) {
  const auto scheme = address.find("://");
  return scheme == std::string_view::npos ? address : address.substr(scheme + 3);
}

}  // namespace

std::vector<fs::path> browser_candidates() {
  std::vector<fs::path> candidates;
  if (const auto x86 = folder_variable("ProgramFiles(x86)")) {
    add_chromium_browsers(candidates, *x86);
    std::error_code error;
    // Looks into each version folder of the WebView runtime. The error_code overloads keep a
    // missing or unreadable folder from throwing; an error just ends the loop.
    for (fs::directory_iterator it(*x86 / "Microsoft" / "EdgeWebView" / "Application", error), end; !error && it != end;
         it.increment(error)) {
      const fs::path webview = it->path() / "msedge.exe";
      if (path_metadata_readable(webview))
        candidates.push_back(webview);
    }
  }
  if (const auto program_files = folder_variable("ProgramFiles"))
    add_chromium_browsers(candidates, *program_files);
  if (const auto local = folder_variable("LOCALAPPDATA")) {
    add_chromium_browsers(candidates, *local);
    candidates.push_back(*local / "Programs" / "Opera" / "launcher.exe");
  }
  return candidates;
}

std::vector<fs::path> keep_existing_paths(std::vector<fs::path> candidates) {
  // erase_if keeps the order of what remains, so the preference among browsers survives the
  // filter.
  std::erase_if(candidates, [](const fs::path& path) { return !path_metadata_readable(path); });
  return candidates;
}

fs::path ui_profile_folder() {
  if (const auto local = folder_variable("LOCALAPPDATA"))
    return *local / "Quorvantelis" / "ui-profile";
  std::error_code error;
  // On failure this overload returns an empty path instead of throwing, which leaves a relative
  // folder name.
  return fs::temp_directory_path(error) / "quorvantelis-profile";
}

// The profile folder of its own matters: with a shared one, Chromium would hand the page to a
// browser already running and the new process would exit.
std::vector<std::string> browser_arguments(std::string_view address, const fs::path& profile, bool admin) {
  std::vector<std::string> args{
      "--app=" + std::string(address),
      "--user-data-dir=" + path_text(profile),
      "--window-size=380,580",
      "--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeAutoTranslate",
      "--lang=pt-BR",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-default-apps",
  };
  if (admin)
    args.emplace_back("--no-sandbox");
  return args;
}

bool is_ui_window_title(std::string_view title, std::string_view address) {
  return (title.find("Quorvantelis") != std::string_view::npos ||
          title.find(host_and_port(address)) != std::string_view::npos) &&
         title.find("Hidden Tray") == std::string_view::npos;
}

std::optional<platform::NativeHandle> pick_ui_window(const std::vector<platform::TopLevelWindow>& windows,
                                                     std::string_view address, std::uint32_t browser, std::uint32_t own,
                                                     int round) {
  std::optional<platform::NativeHandle> other;
  for (const platform::TopLevelWindow& window : windows) {
    if (window.process_id == own || !is_ui_window_title(window.title, address))
      continue;
    if (window.process_id == browser)
      return window.handle;
    if (!other)
      other = window.handle;
  }
  if (round <= kBrowserOnlyRounds)
    return std::nullopt;
  return other;
}

WindowPosition centred_position(platform::ScreenSize screen) {
  // On a 1920 x 1080 screen this gives (1920 - 380) / 2 = 770 and (1080 - 580) / 2 = 250.
  return {(screen.width - kUiWindowWidth) / 2, (screen.height - kUiWindowHeight) / 2};
}

void watch_ui_window(std::string address, std::uint32_t browser, const platform::WindowSystem& system) {
  const std::uint32_t own = platform::current_process_id();
  for (int round = 1; round <= kWatchRounds; ++round) {
    system.sleep_for(kWatchPause);
    const auto window = pick_ui_window(system.visible_windows(), address, browser, own, round);
    if (!window)
      continue;
    const WindowPosition at = centred_position(system.primary_screen_size());
    system.show_window_at(*window, at.x, at.y, kUiWindowWidth, kUiWindowHeight);
    system.set_window_icons(*window, load_tray_icon(system, false), load_tray_icon(system, true));
    QV_INFO(kWinUiLogTarget, "Enforced Quorvantelis GUI bounds and window icon: {}x{} at ({},{}) HWND {}",
            kUiWindowWidth, kUiWindowHeight, at.x, at.y, *window);
    return;
  }
  QV_INFO(kWinUiLogTarget, "GUI standalone window not detected within 2.5s. Launching via default browser.");
  open_in_default_browser(address, system);
}

void launch_spa_window(const std::string& address, const platform::WindowSystem& system) {
  const auto candidates = keep_existing_paths(browser_candidates());
  const fs::path profile = ui_profile_folder();
  std::error_code error;
  fs::create_directories(profile, error);
  // A browser that ended badly leaves its locks, and the next start would hand the page to a process
  // that is gone.
  for (const char* lock : {"lockfile", "SingletonLock", "SingletonCookie", "SingletonSocket"})
    fs::remove(profile / lock, error);
  const std::vector<std::string> args = browser_arguments(address, profile, system.is_user_admin());
  for (const fs::path& browser : candidates) {
    const std::string shown = quoted_path(path_text(browser));
    QV_INFO(kWinUiLogTarget, "Launching standalone SPA window via: {}", shown);
    const auto started = system.start_program(path_text(browser), args);
    if (started) {
      QV_INFO(kWinUiLogTarget, "Successfully spawned standalone SPA window via: {}", shown);
      system.run_detached_thread([address, browser = *started, &system] { watch_ui_window(address, browser, system); });
      return;
    }
    QV_WARN(kWinUiLogTarget, "Failed to launch browser ({}): {}. Trying next candidate...", shown,
            started.error().message());
  }
  QV_ERROR(kWinUiLogTarget, "Could not launch any browser in SPA mode. Falling back to default shell open.");
  open_in_default_browser(address, system);
}

void launch_spa_window(const std::string& address) {
#ifdef _WIN32
  launch_spa_window(address, *platform::system_window_system());
#else
  const auto display = platform::environment_variable("DISPLAY");
  const auto wayland = platform::environment_variable("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display. Without a display, or when xdg-open
  // cannot be started, the log line below gives the user the address.
  if ((display && !display->empty()) || (wayland && !wayland->empty())) {
    const auto started =
        platform::start_detached("xdg-open", std::vector<std::string>{address}, {.discard_output = true});
    if (started)
      return;
    QV_WARN(kWinUiLogTarget, "Could not open the interface with xdg-open: {}", started.error().message());
  }
  QV_INFO(kWinUiLogTarget, "Open the interface in a browser: {}", address);
#endif
}

}  // namespace qv::desktop

#include "desktop/browser_launcher.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "desktop/log_lines.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/web_assets.hpp"
#include "platform/process_id.hpp"
#include "support/env.hpp"
#include "testing/fake_window_system.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
constexpr const char* kAddress = "http://127.0.0.1:4545";

// Three base folders of a pretend Windows installation, set as the environment variables the launcher reads.
class BrowserLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of this process too: the same suite may run in another build on the machine at the same time.
    root = fs::temp_directory_path() /
           ("qv-browser-" + std::to_string(platform::current_process_id()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    for (const char* name : {"x86", "pf", "local"})
      fs::create_directories(root / name);
    test::set_env("ProgramFiles(x86)", path_text(root / "x86").c_str());
    test::set_env("ProgramFiles", path_text(root / "pf").c_str());
    test::set_env("LOCALAPPDATA", path_text(root / "local").c_str());
  }
  void TearDown() override {
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
      test::unset_env(name);
    fs::remove_all(root);
  }
  fs::path install(const fs::path& relative) {
    const fs::path file = (root / relative).make_preferred();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "browser";
    return file;
  }
  fs::path root;
  qv::tools::LogCapture log;
};

// Whole lines are compared, so the level must come padded to five characters: " INFO" and " WARN"
// with a leading space, "ERROR" without.
std::string line(std::string_view level, const std::string& message) {
  return std::string(level) + " quorvantelis_desktop::win_ui::sys: " + message;
}

// The files are created in a different order from the expected one, so the result can only follow
// the launcher's own ranking: Opera is installed first here and comes last.
TEST_F(BrowserLauncher, TriesInstalledBrowsersInTheirOrder) {
  const fs::path opera = install("local/Programs/Opera/launcher.exe");
  const fs::path edge_pf = install("pf/Microsoft/Edge/Application/msedge.exe");
  const fs::path webview = install("x86/Microsoft/EdgeWebView/Application/120.0.1/msedge.exe");
  fs::create_directories(root / "x86/Microsoft/EdgeWebView/Application/119.0.9");  // no msedge.exe: skipped
  const fs::path brave_x86 = install("x86/BraveSoftware/Brave-Browser/Application/brave.exe");
  const fs::path edge_x86 = install("x86/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(keep_existing_paths(browser_candidates()),
            (std::vector<fs::path>{edge_x86, brave_x86, webview, edge_pf, opera}));
  // The unfiltered list has 3 + 1 + 3 + 4 = 11 paths although five browser files exist, so a
  // listed path is no promise of a file; keep_existing_paths makes that cut.
  EXPECT_EQ(browser_candidates().size(), 3u + 1 + 3 + 4);

  // Without the local folder its candidates drop out, here Opera, and the profile moves to the
  // temp folder. The base folders are read again on each call, so unsetting the variable midway
  // takes effect.
  test::unset_env("LOCALAPPDATA");
  EXPECT_EQ(keep_existing_paths(browser_candidates()), (std::vector<fs::path>{edge_x86, brave_x86, webview, edge_pf}));
  EXPECT_EQ(ui_profile_folder(), fs::temp_directory_path() / "quorvantelis-profile");
}

TEST_F(BrowserLauncher, StartsTheFirstBrowserThatStartsWithTheAppArguments) {
  const fs::path edge = install("x86/Microsoft/Edge/Application/msedge.exe");
  const fs::path chrome = install("local/Google/Chrome/Application/chrome.exe");
  const fs::path profile = (root / "local/Quorvantelis/ui-profile").make_preferred();
  fs::create_directories(profile);
  std::ofstream(profile / "SingletonLock") << "stale";
  std::ofstream(profile / "lockfile") << "stale";

  tools::FakeWindowSystem system;
  system.admin = true;
  system.failing_programs = {path_text(edge)};
  system.windows = {{3, {4242, "Quorvantelis", 7001}}};  // chrome, the first program that started
  launch_spa_window(kAddress, system);

  const Args args{"--app=http://127.0.0.1:4545",
                  "--user-data-dir=" + path_text(profile),
                  "--window-size=380,580",
                  "--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeAutoTranslate",
                  "--lang=pt-BR",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-default-apps",
                  "--no-sandbox"};
  ASSERT_EQ(system.starts.size(), 2u);
  EXPECT_EQ(system.starts[0].program, path_text(edge));
  EXPECT_EQ(system.starts[1].program, path_text(chrome));
  EXPECT_EQ(system.starts[1].args, args);
  EXPECT_FALSE(fs::exists(profile / "SingletonLock"));
  EXPECT_FALSE(fs::exists(profile / "lockfile"));
  // The watcher found the window in its third round and centred it on 1920 x 1080.
  EXPECT_EQ(system.threads, 1);
  EXPECT_EQ(system.sleeps, 3);
  EXPECT_EQ(system.placements, (std::vector<std::string>{"show 4242 770,250 380x580", "icons 4242 32 16"}));
  const std::string e = quoted_path(path_text(edge));
  const std::string c = quoted_path(path_text(chrome));
  EXPECT_EQ(test::log_messages(log),
            (std::vector<std::string>{
                line(" INFO", "Launching standalone SPA window via: " + e),
                line(" WARN",
                     "Failed to launch browser (" + e + "): Access is denied. (os error 5). Trying next candidate..."),
                line(" INFO", "Launching standalone SPA window via: " + c),
                line(" INFO", "Successfully spawned standalone SPA window via: " + c),
                line(" INFO", "Enforced Quorvantelis GUI bounds and window icon: 380x580 at (770,250) HWND 4242"),
            }));
}

// The watcher is kept from running inline, so it cannot add a fallback start of its own to the
// single browser start. With no administrator rights the list ends one argument earlier, at
// --disable-default-apps.
TEST_F(BrowserLauncher, WithoutAdministratorRightsKeepsTheSandbox) {
  install("pf/Google/Chrome/Application/chrome.exe");
  tools::FakeWindowSystem system;
  system.run_threads_inline = false;
  launch_spa_window(kAddress, system);
  ASSERT_EQ(system.starts.size(), 1u);
  EXPECT_EQ(system.starts[0].args.back(), "--disable-default-apps");
}

// The shell's start command gives no window of a known size to wait for, so no watcher thread is
// requested. The exact log also shows that no browser launch was announced.
TEST_F(BrowserLauncher, NoBrowserOpensTheDefaultOneWithoutAWatcher) {
  tools::FakeWindowSystem system;
  launch_spa_window(kAddress, system);
  ASSERT_EQ(system.starts.size(), 1u);
  EXPECT_EQ(system.starts[0].program, "cmd");
  EXPECT_EQ(system.starts[0].args, (Args{"/c", "start", kAddress}));
  EXPECT_EQ(system.threads, 0);
  EXPECT_EQ(test::log_messages(log),
            (std::vector<std::string>{
                line("ERROR", "Could not launch any browser in SPA mode. Falling back to default shell open.")}));
}

TEST_F(BrowserLauncher, WatcherGivesUpAfterFortyRounds) {
  tools::FakeWindowSystem system;
  system.windows = {{41, {4242, "Quorvantelis", 7001}}};
  watch_ui_window(kAddress, 7001, system);
  EXPECT_EQ(system.sleeps, 40);
  EXPECT_TRUE(system.placements.empty());
  ASSERT_EQ(system.starts.size(), 1u);
  EXPECT_EQ(system.starts[0].args, (Args{"/c", "start", kAddress}));
  EXPECT_EQ(test::log_messages(log),
            (std::vector<std::string>{
                line(" INFO", "GUI standalone window not detected within 2.5s. Launching via default browser.")}));
}

TEST_F(BrowserLauncher, WatcherPlacesTheStartedBrowsersWindowAndNeverItsOwn) {
  const std::uint32_t own = platform::current_process_id();
  const std::uint32_t browser = 7001;
  const std::uint32_t explorer = 4100;
  struct Case {
    const char* what;
    std::vector<tools::FakeWindowSystem::ScriptedWindow> windows;
    int rounds;  // rounds until the window was placed; 0: none placed
    std::optional<platform::NativeHandle> placed;
  };
  const Case cases[] = {
      {"an Explorer folder and this program's own window are there before the browser draws",
       {{1, {11, "Quorvantelis", explorer}},
        {1, {12, R"(C:\Program Files\Quorvantelis\quorvantelis_desktop.exe)", own}},
        {6, {13, "127.0.0.1:4545/", browser}}},
       6,
       13},
      {"the browser's window found by title among its others",
       {{1, {21, "New Tab", browser}}, {2, {22, "Quorvantelis", browser}}},
       2,
       22},
      {"the page handed to a browser already running: that window once the browser had its time",
       {{1, {31, "Quorvantelis", 9000}}},
       kBrowserOnlyRounds + 1,
       31},
      {"only this program's own window: never placed", {{1, {41, "Quorvantelis", own}}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    tools::FakeWindowSystem system;
    system.windows = c.windows;
    watch_ui_window(kAddress, browser, system);
    if (!c.placed) {
      EXPECT_TRUE(system.placements.empty()) << c.what;
      EXPECT_EQ(system.sleeps, kWatchRounds) << c.what;
      continue;
    }
    EXPECT_EQ(system.sleeps, c.rounds) << c.what;
    ASSERT_FALSE(system.placements.empty()) << c.what;
    EXPECT_EQ(system.placements[0], "show " + std::to_string(*c.placed) + " 770,250 380x580") << c.what;
  }
}

// The address matches without its scheme, as the second title shows. The tray window's title
// contains the program's name too and must still be refused, or the watcher could resize the wrong
// window.
TEST(BrowserWindow, MatchesTheInterfaceWindowByTitle) {
  EXPECT_TRUE(is_ui_window_title("Quorvantelis", kAddress));
  EXPECT_TRUE(is_ui_window_title("127.0.0.1:4545/ - Loading", kAddress));
  EXPECT_TRUE(is_ui_window_title("Quorvantelis - File Explorer", kAddress));  // only the title is compared
  EXPECT_FALSE(is_ui_window_title("Quorvantelis Hidden Tray Window", kAddress));
  EXPECT_FALSE(is_ui_window_title("New Tab", kAddress));
  EXPECT_EQ(centred_position({1920, 1080}).x, 770);
  EXPECT_EQ(centred_position({1920, 1080}).y, 250);
  // A screen smaller than the window gives negative positions, (300 - 380) / 2 = -40 and (500 -
  // 580) / 2 = -40; they are not clamped to zero.
  EXPECT_EQ(centred_position({300, 500}).x, -40);
  EXPECT_EQ(centred_position({300, 500}).y, -40);
}

TEST_F(BrowserLauncher, IconCopyIsWrittenOnceAndWhole) {
  tools::FakeWindowSystem system;
  const fs::path copy = root / "local/Quorvantelis/quorvantelis.ico";
  const platform::NativeHandle small = load_tray_icon(system, true);
  EXPECT_EQ(small, 16u);
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::file_size(copy), web_assets::icon_file().size());
  // One load request carries five paths to try, with the copy as the last of them.
  ASSERT_EQ(system.icon_loads.size(), 1u);
  EXPECT_EQ(system.icon_loads[0].size(), 5u);
  EXPECT_EQ(system.icon_loads[0].back(), copy);
  // An existing copy is never rewritten, whatever it holds; no temporary file stays behind.
  std::ofstream(copy, std::ios::trunc) << "mine";
  load_tray_icon(system, false);
  EXPECT_EQ(fs::file_size(copy), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);

  // With no local folder there is no place for a copy, so the request shrinks from five paths to
  // four.
  test::unset_env("LOCALAPPDATA");
  load_tray_icon(system, false);
  // The last request is the one made after the variable was unset.
  EXPECT_EQ(system.icon_loads.back().size(), 4u);
}

}  // namespace
}  // namespace qv::desktop

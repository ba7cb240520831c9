#include "desktop/browser_launcher.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "platform/program_folder.hpp"
#include "platform/windows_command_line.hpp"
#include "support/env.hpp"
#include "testing/fake_window_system.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

// The fake browser of tools/fake_browser, beside this test in the build tree.
fs::path fake_browser() { return *platform::own_program_folder() / ".." / ".." / "tools" / "qv-fake_browser.exe"; }

// Real process creation for the browsers under test, the rest faked: nothing here may reach the default
// browser, which wine would hand to the host.
class RealStarts final : public platform::WindowSystem {
 public:
  bool is_user_admin() const override { return false; }
  Result<std::uint32_t, platform::LaunchError> start_program(const std::string& program,
                                                             const std::vector<std::string>& args) const override {
    programs.push_back(program);
    if (!program.ends_with(".exe"))
      return qv::err(platform::LaunchError{platform::LaunchError::Kind::StartFailed, 2, "refused in a test", {}});
    return platform::system_window_system()->start_program(program, args);
  }
  std::vector<platform::TopLevelWindow> visible_windows() const override { return {}; }
  platform::ScreenSize primary_screen_size() const override { return {}; }
  void show_window_at(platform::NativeHandle, int, int, int, int) const override {}
  void set_window_icons(platform::NativeHandle, platform::NativeHandle, platform::NativeHandle) const override {}
  platform::NativeHandle load_icon(const std::vector<fs::path>&, platform::IconSize) const override { return 0; }
  void run_detached_thread(std::function<void()>) const override { ++threads; }
  void sleep_for(std::chrono::milliseconds) const override {}
  mutable int threads = 0;
  mutable std::vector<std::string> programs;
};

TEST(BrowserLauncherWin32, TheBrowserGetsTheQuotedArgumentsAsBuilt) {
  // The space forces quoting and the accented letter tests the text conversion on the way to the
  // new process.
  qv::testing::TempFolder root;
  // A folder name with a space and an accented letter, as a Windows user name may have.
  const fs::path local = root.path() / u8"Jo\u00e3o Silva" / "AppData Local";
  const fs::path chrome = local / "Google" / "Chrome" / "Application" / "chrome.exe";
  fs::create_directories(chrome.parent_path());
  fs::copy_file(fake_browser(), chrome);
  const fs::path log = root.path() / "browser.log";
  test::set_env("LOCALAPPDATA", path_text(local).c_str());
  // These two folders are never created, which leaves the Chrome copy as the browser to find.
  test::set_env("ProgramFiles(x86)", path_text(root.path() / "none-x86").c_str());
  test::set_env("ProgramFiles", path_text(root.path() / "none").c_str());
  // Has to be set before the launch, because the new process takes its environment from this one.
  test::set_env("QV_FAKE_BROWSER_LOG", path_text(log).c_str());

  RealStarts system;
  launch_spa_window("http://127.0.0.1:4545", system);
  // The file can exist before its text is complete, so the wait also asks for the closing line
  // break.
  ASSERT_TRUE(tools::wait_until([&] { return fs::exists(log) && qv::testing::read_file(log).ends_with("\n"); }));
  // The final false matches is_user_admin in RealStarts; with true the expected line would differ
  // from what was launched.
  const auto expected = platform::windows_command_line(
      path_text(chrome), browser_arguments("http://127.0.0.1:4545", local / "Quorvantelis" / "ui-profile", false));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(qv::testing::read_file(log), *expected + "\n");
  EXPECT_EQ(system.threads, 1);
  // Exactly one attempt, so the fallback was not even tried.
  EXPECT_EQ(system.programs, std::vector<std::string>{path_text(chrome)});
  for (const char* name : {"LOCALAPPDATA", "ProgramFiles(x86)", "ProgramFiles", "QV_FAKE_BROWSER_LOG"})
    test::unset_env(name);
}

}  // namespace
}  // namespace qv::desktop

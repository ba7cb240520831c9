#include "desktop/daemon_start.hpp"

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "desktop/log_lines.hpp"
#include "platform/program_folder.hpp"
#include "support/env.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvantelis_desktop::win_ui::sys";

// The process id keeps test runs going on at the same time from meeting on one pipe.
std::string test_pipe_name() { return R"(\\.\pipe\qv-daemon-start-test-)" + std::to_string(::GetCurrentProcessId()); }

TEST(DaemonStartWin32, AnsweringOrBusyPipeMeansRunning) {
  qv::testing::TempFolder folder;
  qv::testing::write_file(folder / "quorvantelis-daemon.exe", "not started");
  const std::string name = test_pipe_name();
  const std::wstring wide(name.begin(), name.end());
  HANDLE pipe = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  qv::tools::LogCapture log;
  DaemonStartSeams seams = system_daemon_start(name);
  seams.program_folder = folder.path();
  ensure_daemon_running(seams);
  EXPECT_EQ(log.count_exact(kTarget, "Privileged daemon already running on named pipe"), 1u);

  // Another client holds the only instance, so the wait for a free one runs out: still no second daemon.
  HANDLE client = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  log.clear();
  ensure_daemon_running(seams);
  EXPECT_EQ(log.count_exact(kTarget, "Privileged daemon already running on named pipe"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  ::CloseHandle(client);
  ::CloseHandle(pipe);
}

TEST(DaemonStartWin32, AbsentPipeRunsTheDaemonThroughShellExecute) {
  qv::testing::TempFolder folder;
  const fs::path daemon = folder / "quorvantelis-daemon.exe";
  fs::copy_file(*platform::own_program_folder() / ".." / ".." / "tools" / "qv-fake_browser.exe", daemon);
  const fs::path log_file = folder / "started.log";
  test::set_env("QV_FAKE_BROWSER_LOG", path_text(log_file).c_str());
  qv::tools::LogCapture log;
  // The suffix gives a name that no test creates, so the probe finds no pipe.
  DaemonStartSeams seams = system_daemon_start(test_pipe_name() + "-absent");
  seams.program_folder = folder.path();
  ensure_daemon_running(seams);
  EXPECT_EQ(log.count_exact(kTarget, "Privileged daemon not detected on pipe. Requesting UAC elevation for: " +
                                         quoted_path(path_text(daemon))),
            1u);
  EXPECT_EQ(log.count_exact(kTarget, "Elevated daemon successfully spawned via ShellExecuteW"), 1u);
  // The log line only says that the start was accepted; the file shows that the process really
  // ran. It comes up later, hence the wait.
  EXPECT_TRUE(tools::wait_until([&] { return fs::exists(log_file); }));
  test::unset_env("QV_FAKE_BROWSER_LOG");
}

}  // namespace
}  // namespace qv::desktop

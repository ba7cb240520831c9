#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/elevated_start.hpp"
#include "platform/process_launcher.hpp"
#include "testing/wait_until.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fresh_folder(const std::string& name) {
  // The pid keeps simultaneous runs apart; remove_all clears what an earlier process with the same
  // pid may have left, such as an old report that would end the polling too early.
  const fs::path folder = fs::temp_directory_path() / ("qv-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reports, once it is started, its pid, its session, its blocked signals and where its output goes. The
// shell reads its own signal mask itself: while it waits for a child it has every signal blocked for a
// moment, which a child reading /proc/$$/status then would see.
const char* kReport =
    "out=\"$1\"; { echo \"$$\"; cut -d' ' -f6 /proc/$$/stat; "
    "while read -r line; do case $line in SigBlk*) echo \"$line\";; esac; done < /proc/$$/status; "
    "readlink /proc/$$/fd/2; pwd; } > \"$out.tmp\"; mv \"$out.tmp\" \"$out\"";

TEST(DetachedStart, ChildGetsItsOwnSessionDefaultSignalsAndNoZombie) {
  const fs::path folder = fresh_folder("detached");
  const fs::path report = folder / "report";
  // The desktop program blocks the signals its tray thread waits for.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const auto started = start_detached("sh", std::vector<std::string>{"-c", kReport, "report", report.string()},
                                      {.discard_output = true, .working_folder = folder.string()});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  ASSERT_TRUE(tools::wait_until([&] { return fs::exists(report); }));
  std::istringstream lines(read_file(report));
  std::string pid, session, mask, output, working;
  std::getline(lines, pid);
  std::getline(lines, session);
  std::getline(lines, mask);
  std::getline(lines, output);
  std::getline(lines, working);
  EXPECT_EQ(pid, std::to_string(*started));
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, std::to_string(::getsid(0)));
  EXPECT_EQ(mask, "SigBlk:\t0000000000000000");
  EXPECT_EQ(output, "/dev/null");
  EXPECT_EQ(fs::path(working), folder);
  // Reaped when it ends: no zombie stays behind under this process.
  EXPECT_TRUE(tools::wait_until([&] { return !fs::exists("/proc/" + pid); }));
  fs::remove_all(folder);
}

TEST(DetachedStart, ReportsAProgramThatCannotStart) {
  const auto started = start_detached("/nonexistent/quorvantelis-program", std::vector<std::string>{});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().os_code, ENOENT);
}

// Root starts the daemon directly (CI runs as root); without root it would go through pkexec.
TEST(ElevatedStart, RootStartsTheProgramDirectlyInItsFolder) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: without it the start goes through pkexec's prompt";
  const fs::path folder = fresh_folder("elevated");
  const fs::path program = folder / "quorvantelis-daemon";
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file
  // still open for writing.
  std::ofstream(program) << "#!/bin/sh\npwd > started.tmp && mv started.tmp started\n";
  fs::permissions(program, fs::perms::owner_all);
  const ElevatedStart started = start_elevated(program, folder);
  EXPECT_TRUE(started.started);
  ASSERT_TRUE(tools::wait_until([&] { return fs::exists(folder / "started"); }));
  // Cuts off the newline pwd adds: for a folder of 20 characters the file holds 21, and the first
  // 20 are compared.
  EXPECT_EQ(fs::path(read_file(folder / "started").substr(0, folder.string().size())), folder);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::platform

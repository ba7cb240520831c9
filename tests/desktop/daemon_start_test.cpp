#include "desktop/daemon_start.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "desktop/log_lines.hpp"
#include "platform/process_id.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("qv-daemon-start-" + std::to_string(platform::current_process_id()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    seams.pipe_name = "test-pipe";
    seams.program_folder = folder;
    seams.pipe_answers = [this](const std::string& name, std::chrono::milliseconds wait) {
      probes.push_back(std::string(name) + "/" + std::to_string(wait.count()));
      return pipe_present;
    };
    seams.start_elevated = [this](const fs::path& program, const fs::path& working) {
      starts.push_back(path_text(program) + " in " + path_text(working));
      return start_result;
    };
  }
  void TearDown() override { fs::remove_all(folder); }
  void place_daemon() { std::ofstream(folder / std::string(kDaemonFileName)) << "daemon"; }
  std::string daemon_text() const { return quoted_path(path_text(folder / std::string(kDaemonFileName))); }

  fs::path folder;
  DaemonStartSeams seams;
  bool pipe_present = false;
  // The default is an accepted start; the number is the code that a refusal would put in the log.
  platform::ElevatedStart start_result{true, 42};
  std::vector<std::string> probes;
  std::vector<std::string> starts;
  qv::tools::LogCapture log;
};

// The empty probe list proves the order: without a file to start, the pipe is not even asked.
TEST_F(DaemonStart, MissingDaemonStartsNothingAndLeavesThePipeAlone) {
  ensure_daemon_running(seams);
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(test::log_messages(log),
            std::vector<std::string>{" WARN quorvantelis_desktop::win_ui::sys: Daemon executable not found at " +
                                     daemon_text()});
}

// An unknown own folder must not turn into the current folder, where anyone may have put a file.
TEST_F(DaemonStart, UnknownOwnFolderStartsNothing) {
  // The file does exist in the test's folder, so finding nothing is due to the unknown folder
  // alone. The log then names the bare file, with no folder in front.
  place_daemon();
  seams.program_folder.reset();
  ensure_daemon_running(seams);
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(test::log_messages(log),
            std::vector<std::string>{" WARN quorvantelis_desktop::win_ui::sys: Daemon executable not found at " +
                                     quoted_path(kDaemonFileName)});
}

TEST_F(DaemonStart, RunningDaemonIsLeftAlone) {
  place_daemon();
  pipe_present = true;
  ensure_daemon_running(seams);
  // One probe with a short wait is enough; an answer ends the matter before a start is considered.
  EXPECT_EQ(probes, std::vector<std::string>{"test-pipe/50"});
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(test::log_messages(log),
            std::vector<std::string>{
                " INFO quorvantelis_desktop::win_ui::sys: Privileged daemon already running on named pipe"});
}

TEST_F(DaemonStart, AbsentPipeStartsTheDaemonElevatedFromItsFolder) {
  place_daemon();
  const std::string request =
      " INFO quorvantelis_desktop::win_ui::sys: Privileged daemon not detected on pipe. Requesting UAC elevation "
      "for: " +
      daemon_text();
  ensure_daemon_running(seams);
  // The working folder is the daemon's own folder, not the current one of the desktop program.
  EXPECT_EQ(starts,
            std::vector<std::string>{path_text(folder / std::string(kDaemonFileName)) + " in " + path_text(folder)});
  EXPECT_EQ(
      test::log_messages(log),
      (std::vector<std::string>{
          request, " INFO quorvantelis_desktop::win_ui::sys: Elevated daemon successfully spawned via ShellExecuteW"}));

  // Second call with a refused start. The new capture holds only the lines from here on, so the
  // first call's success line does not get in the way; the request line is logged before the
  // outcome is known and appears again.
  start_result = {false, 5};
  qv::tools::LogCapture refused;
  ensure_daemon_running(seams);
  EXPECT_EQ(test::log_messages(refused),
            (std::vector<std::string>{
                request,
                " WARN quorvantelis_desktop::win_ui::sys: ShellExecuteW runas failed or canceled by user, code: 5"}));
}

}  // namespace
}  // namespace qv::desktop

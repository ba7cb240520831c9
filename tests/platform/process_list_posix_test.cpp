/*
 * Checks the process snapshot against two processes whose pid is known: a copy of /bin/sleep under
 * a new file name, and the test program itself. name_of takes a new snapshot at each call, so the
 * child has to be looked up while it still runs, before it is killed and reaped.
 */
#include "platform/process_list.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_folder.hpp"

extern char** environ;

namespace qv::platform {
namespace {

std::optional<std::string> name_of(std::uint32_t pid) {
  const auto all = system_process_list()->snapshot();
  for (const auto& entry : *all) {
    if (entry.pid == pid) {
      return entry.exe_name;
    }
  }
  return std::nullopt;
}

TEST(ProcessList, FindsAProgramByItsExecutableNameInPidOrder) {
  testing::TempFolder folder;
  const auto copy = folder / "cs2.exe";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string program = copy.string();
  // The first argument differs from the file's name, so a list that took its names from the
  // command line would fail here.
  char* argv[] = {const_cast<char*>("C:\\Games\\not-this-name.exe"), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto found = name_of(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(found, "cs2.exe");

  const auto all = *system_process_list()->snapshot();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  EXPECT_EQ(name_of(static_cast<std::uint32_t>(::getpid())), "qv_platform_tests");
}

}  // namespace
}  // namespace qv::platform

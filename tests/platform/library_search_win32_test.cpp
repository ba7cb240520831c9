#include "platform/library_search.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_launcher.hpp"
#include "platform/program_folder.hpp"
#include "testing/temp_folder.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// The child side: this same program, in the folder named by QV_PLANTED_FOLDER, loads a library there by
// its bare name, after restricting the search when QV_RESTRICT_SEARCH is set, and says whether it loaded.
TEST(LibrarySearchChild, DISABLED_LoadsByName) {
  wchar_t folder[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"QV_PLANTED_FOLDER", folder, MAX_PATH), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(folder));
  if (GetEnvironmentVariableW(L"QV_RESTRICT_SEARCH", nullptr, 0) > 0)
    restrict_library_search();
  std::fputs(LoadLibraryW(L"qv_planted.dll") ? "<loaded>" : "<not loaded>", stdout);
  std::fflush(stdout);
}

std::string load_in_child(const fs::path& folder, bool restricted) {
  SetEnvironmentVariableW(L"QV_PLANTED_FOLDER", folder.c_str());
  SetEnvironmentVariableW(L"QV_RESTRICT_SEARCH", restricted ? L"1" : nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::vector<std::string> args{"--gtest_also_run_disabled_tests",
                                      "--gtest_filter=LibrarySearchChild.DISABLED_LoadsByName"};
  const auto done = run_process(fs::path(self).string(), args, {.timeout = std::chrono::milliseconds(60'000)});
  SetEnvironmentVariableW(L"QV_PLANTED_FOLDER", nullptr);
  SetEnvironmentVariableW(L"QV_RESTRICT_SEARCH", nullptr);
  return done ? done->stdout_bytes : done.error().message();
}

TEST(LibrarySearch, AProgramThatRestrictsItLoadsNothingFromItsWorkingFolder) {
  testing::TempFolder planted;
  fs::copy_file(*own_program_folder() / "fake_wintun_complete" / "wintun.dll", planted / "qv_planted.dll");
  EXPECT_NE(load_in_child(planted.path(), false).find("<loaded>"), std::string::npos);  // the search takes it
  EXPECT_NE(load_in_child(planted.path(), true).find("<not loaded>"), std::string::npos);
}

}  // namespace
}  // namespace qv::platform

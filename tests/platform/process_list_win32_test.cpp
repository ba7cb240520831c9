/*
 * Looks up the test's own pid in the Windows process snapshot and expects the bare file name with
 * its .exe ending and no folder.
 */
#include "platform/process_list.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(ProcessList, ToolhelpListsThisProgram) {
  const auto entries = system_process_list()->snapshot();
  ASSERT_TRUE(entries);
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
  const auto found =
      std::find_if(entries->begin(), entries->end(), [&](const auto& entry) { return entry.pid == self; });
  // Ends the test before found is dereferenced.
  ASSERT_NE(found, entries->end());
  EXPECT_EQ(found->exe_name, "qv_platform_tests.exe");
}

}  // namespace
}  // namespace qv::platform

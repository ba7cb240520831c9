/*
 * Checks the order in which environment variables decide the configuration folder, by changing
 * them in the test process and restoring them afterwards.
 */
#include "platform/app_folders.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace qv::platform {
namespace {

TEST(AppFolders, XdgConfigHomeThenHomeDotConfig) {
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied because changing a variable may invalidate the pointer getenv returned.
  const std::string xdg = saved_xdg ? saved_xdg : "";
  const std::string home = saved_home ? saved_home : "";

  test::set_env("XDG_CONFIG_HOME", "/tmp/qv-config");
  test::set_env("HOME", "/tmp/qv-home");
  EXPECT_EQ(roaming_app_data_folder(), std::filesystem::path("/tmp/qv-config"));
  test::set_env("XDG_CONFIG_HOME", "");
  EXPECT_EQ(roaming_app_data_folder(), std::filesystem::path("/tmp/qv-home/.config"));
  test::unset_env("XDG_CONFIG_HOME");
  test::unset_env("HOME");
  EXPECT_EQ(roaming_app_data_folder(), std::nullopt);

  // The old pointers serve only as null tests here, so a variable that was unset is not left
  // empty.
  saved_xdg ? test::set_env("XDG_CONFIG_HOME", xdg.c_str()) : test::unset_env("XDG_CONFIG_HOME");
  saved_home ? test::set_env("HOME", home.c_str()) : test::unset_env("HOME");
}

}  // namespace
}  // namespace qv::platform

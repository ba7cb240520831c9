#include <windows.h>

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace qv::platform {
namespace {

TEST(ElevationWin32, AnswersWithoutFailing) {
  // Wine reports every token as elevated or not depending on its version; the call itself must hold up.
  const bool first = process_is_elevated();
  EXPECT_EQ(process_is_elevated(), first);
}

TEST(EnvironmentWin32, Utf16ValuesAndUnpairedSurrogates) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_SURROGATE", L"S\u00E3o Paulo"));
  EXPECT_EQ(environment_variable("QV_ENV_TEST_SURROGATE"), "S\xC3\xA3o Paulo");
  const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_ENV_TEST_SURROGATE", value));
  EXPECT_EQ(environment_variable("QV_ENV_TEST_SURROGATE"), std::nullopt);
  SetEnvironmentVariableW(L"QV_ENV_TEST_SURROGATE", nullptr);
}

}  // namespace
}  // namespace qv::platform

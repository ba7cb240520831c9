/*
 * Checks that environment_variable returns UTF-8 text unchanged and reports a value holding a byte
 * that UTF-8 never uses, 0xFF, as absent.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace qv::platform {
namespace {

TEST(Environment, Utf8ValuesAndInvalidBytes) {
  test::set_env("QV_ENV_TEST_BYTES", "S\xC3\xA3o Paulo");
  EXPECT_EQ(environment_variable("QV_ENV_TEST_BYTES"), "S\xC3\xA3o Paulo");
  test::set_env("QV_ENV_TEST_BYTES", "relay\xFF:443");
  EXPECT_EQ(environment_variable("QV_ENV_TEST_BYTES"), std::nullopt);
  test::unset_env("QV_ENV_TEST_BYTES");
}

}  // namespace
}  // namespace qv::platform

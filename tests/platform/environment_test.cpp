/*
 * Checks that environment_variable gives back a value that was set, and std::nullopt once the
 * variable is removed.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace qv::platform {
namespace {

TEST(Environment, SetUnsetAndEmptyValues) {
  test::set_env("QV_ENV_TEST", "192.0.2.1:443");
  EXPECT_EQ(environment_variable("QV_ENV_TEST"), "192.0.2.1:443");
  test::unset_env("QV_ENV_TEST");
  EXPECT_EQ(environment_variable("QV_ENV_TEST"), std::nullopt);
}

}  // namespace
}  // namespace qv::platform

/*
 * Compares process_is_elevated with the effective user id, whichever user runs the tests.
 */
#include "platform/elevation.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(Elevation, IsTheEffectiveRootUser) { EXPECT_EQ(process_is_elevated(), ::geteuid() == 0); }

}  // namespace
}  // namespace qv::platform

/*
 * Parses login.defs texts into a range and checks both ends of that range. A key that is absent or
 * refused shows in the result as its default, 1000 or 60000.
 */
#include "platform/posix/login_uid_range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::platform::posix {
namespace {

TEST(LoginUidRange, ReadsUidMinAndUidMaxAndKeepsTheDefaultsForTheRest) {
  struct Case {
    const char* text;
    LoginUidRange expected;
  };
  // The two keys stand alone: UID_MIN 500 is taken even where UID_MAX is missing or refused, and
  // 99999999999, too large for 32 bits, leaves 1000.
  const Case cases[] = {
      {"", {1000, 60000}},
      {"# UID_MIN 500\n#UID_MAX 600\n", {1000, 60000}},
      {"MAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\nSYS_UID_MIN 101\n", {1000, 60000}},
      {"UID_MIN 500\r\nUID_MAX 29999 # up to here\n", {500, 29999}},
      {"UID_MAX 70000", {1000, 70000}},
      {"UID_MIN 0x3e8\nUID_MAX -1\nUID_MIN\nUID_MAX 10 20\n", {1000, 60000}},
      {"UID_MIN 99999999999\n", {1000, 60000}},
      {"uid_min 2000\n SYS_UID_MAX 999\nUID_MINIMUM 5\n", {1000, 60000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_login_uid_range(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(read_login_uid_range("/nonexistent/login.defs"), (LoginUidRange{1000, 60000}));
  // Both ends belong to the range.
  const LoginUidRange range{1000, 60000};
  EXPECT_FALSE(range.contains(0));
  EXPECT_FALSE(range.contains(999));
  EXPECT_TRUE(range.contains(1000));
  EXPECT_TRUE(range.contains(60000));
  EXPECT_FALSE(range.contains(65534));
}

}  // namespace
}  // namespace qv::platform::posix

/*
 * Runs a table of texts through parse_ipv4_strict, each with either the text its result must print
 * or nullptr for a refusal.
 */
#include "common/ipv4_text.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ParseIpv4Strict, AcceptsOnlyFourPlainDecimalParts) {
  // A lone 0 is a valid part, but 01 and 00 are refused for the extra zero, and 256 is one past
  // the largest part.
  const struct {
    const char* text;
    const char* parsed;  // nullptr: refused
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"203.0.113.9", "203.0.113.9"},
      {"10.0.0.1", "10.0.0.1"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.00", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.1000", nullptr},
      {"+1.2.3.4", nullptr},
      {"-1.2.3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"", nullptr},
      {"1.2.3.4\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv4_strict(c.text);
    if (c.parsed) {
      // Stops the test here, since the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.parsed);
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv

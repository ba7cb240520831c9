/*
 * Checks the exact text that format_duration gives for a table of durations and that quoted_path
 * gives for two paths.
 */
#include <gtest/gtest.h>

#include "common/duration_format.hpp"
#include "common/quote.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, LargestUnitWithSignificantDecimals) {
  struct Case {
    std::chrono::nanoseconds value;
    const char* text;
  };
  // Zeros inside the fraction stay and trailing ones go: 12004ns is 12.004 and 1500ms is 1.5s. 90s
  // stays in seconds.
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12004ns, "12.004\u00b5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "90s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.value), c.text);
  }
}

TEST(QuotedPath, DoublesBackslashes) {
  EXPECT_EQ(quoted_path("\\\\.\\pipe\\quorvantelis"), "\"\\\\\\\\.\\\\pipe\\\\quorvantelis\"");
  EXPECT_EQ(quoted_path("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
}

}  // namespace
}  // namespace qv

#include "common/unicode_case.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UnicodeCase, FullMappingsCanChangeTheLength) {
  struct Case {
    std::string_view input, lower, upper, upper_first;
  };
  const Case cases[] = {
      {"CS2.EXE", "cs2.exe", "CS2.EXE", "CS2.EXE"},
      {"ßtraße", "ßtraße", "SSTRASSE", "SStraße"},             // ß has no single upper-case letter
      {"İstanbul", "i\u0307stanbul", "İSTANBUL", "İstanbul"},  // İ lower-cases to i + combining dot
      {"ÉCOLE ŒUVRE", "école œuvre", "ÉCOLE ŒUVRE", "ÉCOLE ŒUVRE"},
      {"ﬁle", "ﬁle", "FILE", "FIle"},  // the ligature upper-cases to two letters
      {"ΣΑΣ", "σασ", "ΣΑΣ", "ΣΑΣ"},    // no final-sigma rule
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(unicode_upper(c.input), c.upper) << c.input;
    EXPECT_EQ(unicode_upper_first(c.input), c.upper_first) << c.input;
  }
}

TEST(UnicodeCase, MalformedBytesPassThrough) {
  EXPECT_EQ(unicode_lower("A\xFF"
                          "B\xC3"),
            "a\xFF"
            "b\xC3");
  EXPECT_EQ(unicode_upper("\xED\xA0\x80x"), "\xED\xA0\x80X");  // an encoded surrogate is not a letter
}

}  // namespace
}  // namespace qv

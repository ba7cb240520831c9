#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += kFffd;
  return s;
}

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"S\xC3\xA3o Paulo \xE2\x80\x99 \xF0\x9F\x98\x80", "S\xC3\xA3o Paulo \xE2\x80\x99 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd(1) + "b"},
      {"\x80\x80", fffd(2)},          // lone continuation bytes
      {"\xC0\x80", fffd(2)},          // overlong NUL: C0 never starts a sequence
      {"\xE0\x80\x80", fffd(3)},      // overlong three-byte form
      {"\xED\xA0\x80", fffd(3)},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd(4)},  // beyond U+10FFFF
      {"\xF0\x9F\x98"
       "x",
       fffd(1) + "x"},               // truncated four-byte form is one subpart
      {"x\xE2\x80", "x" + fffd(1)},  // truncated at the end
      {"\xC3\xA3\xC3", "\xC3\xA3" + fffd(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::decode_utf8_lossy(c.input), c.expected) << "input bytes: " << c.input.size();
    EXPECT_EQ(qv::is_valid_utf8(c.input), c.input == c.expected) << "input bytes: " << c.input.size();
  }
}

}  // namespace

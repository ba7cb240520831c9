/*
 * Compares windows_command_line with lines written by hand. In these cases an argument gets quotes
 * if it is empty or contains a space, tab, newline or quote, and backslashes are doubled only
 * before a quote. The second test covers input for which there is no line at all.
 */
#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace {

// Expected strings follow the parsing rules of CommandLineToArgvW: 2n backslashes before a quote
// give n backslashes and toggle quoting, 2n+1 give n backslashes and a literal quote, others are literal.
TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrStrip) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* expected;
  };
  // In "C:\my dir\" the space forces quotes, so the last backslash would stand before the closing
  // quote and is doubled. Two backslashes before a literal quote become five: four for themselves,
  // one for the quote.
  const Case cases[] = {
      {"powershell",
       {"-NoProfile", "-Command", "Get-Process | Select-Object Id"},
       "powershell -NoProfile -Command \"Get-Process | Select-Object Id\""},
      {"ping", {"-n", "1", "127.0.0.1"}, "ping -n 1 127.0.0.1"},
      {"C:\\Program Files\\App\\app.exe", {}, "\"C:\\Program Files\\App\\app.exe\""},
      {"prog", {""}, "prog \"\""},
      {"prog", {"a\tb", "new\nline"}, "prog \"a\tb\" \"new\nline\""},
      {"prog", {"say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {"prog", {"\"$($_.Name)|$prov\""}, "prog \"\\\"$($_.Name)|$prov\\\"\""},
      {"prog", {"C:\\dir\\"}, "prog C:\\dir\\"},
      {"prog", {"C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},
      {"prog", {"a\\\\\"b"}, "prog \"a\\\\\\\\\\\"b\""},
      {"prog", {"a\\b c"}, "prog \"a\\b c\""},
      {"prog", {"S\xC3\xA3o Paulo"}, "prog \"S\xC3\xA3o Paulo\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_command_line(c.program, c.args), c.expected) << c.expected;
}

TEST(WindowsCommandLine, RefusesWhatCannotArriveIntact) {
  EXPECT_EQ(windows_command_line("pro\"g", std::vector<std::string>{}), std::nullopt);
  // The explicit length of 6 keeps the zero byte and the x in the view; without it the text would
  // end at "prog".
  EXPECT_EQ(windows_command_line(std::string_view("prog\0x", 6), std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(windows_command_line("prog", std::vector<std::string>{std::string("a\0b", 3)}), std::nullopt);
}

}  // namespace
}  // namespace qv::platform

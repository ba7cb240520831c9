/*
 * Sends arguments through the builder and back: windows_command_line makes one UTF-8 line, parse
 * widens it and hands it to the system's parser, and the outcome must equal the widened input,
 * program name included.
 */
#include "platform/windows_command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace {

std::wstring widen(const std::string& text) {
  // This first call only measures. The length is passed explicitly, so no terminating zero is
  // counted, and an empty text gives size 0 and an empty result.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// What the system's own parser makes of the line, program included.
std::vector<std::wstring> parse(const std::string& command_line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(widen(command_line).c_str(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  // The pointers and their strings are one block, so a single LocalFree releases them, and only
  // after args has copied the texts.
  LocalFree(argv);
  return args;
}

TEST(WindowsCommandLine, SystemParserGivesBackEveryArgument) {
  const std::vector<std::vector<std::string>> vectors = {
      {"powershell", "-NoProfile", "-Command", "Get-NetAdapter | ForEach-Object { \"$($_.Name)|$prov|$addrs\" }"},
      {"C:\\Program Files\\App\\app.exe", "", " ", "\t", "a\"b", "\"", "\"\""},
      {"prog", "\\", "\\\\", "a\\", "a\\\\", "a b\\", "a b\\\\", "\\\"", "a\\\\\"b", "C:\\dir\\file.txt"},
      {"prog", "S\xC3\xA3o Paulo", "O'Brien", "\xE2\x80\x99quoted\xE2\x80\x98", "x;y&z|w", "%PATH%", "^"},
  };
  for (const auto& vector : vectors) {
    const auto line = windows_command_line(vector.front(), std::vector<std::string>(vector.begin() + 1, vector.end()));
    ASSERT_TRUE(line.has_value());
    std::vector<std::wstring> expected;
    for (const auto& item : vector)
      expected.push_back(widen(item));
    EXPECT_EQ(parse(*line), expected) << *line;
  }
}

}  // namespace
}  // namespace qv::platform

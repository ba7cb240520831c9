#include "platform/system_error_text.hpp"

#include <windows.h>
#include <winsock2.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace qv::platform {
namespace {

// ctest runs this test a second time with LC_ALL=pt_BR.UTF-8, which gives wine (like a Brazilian Windows)
// Portuguese system texts, where the ANSI API would hand out "conexão" in Windows-1252.
TEST(SystemErrorText, IsValidUtf8InTheUsersLanguage) {
  for (const int code :
       {int{ERROR_ACCESS_DENIED}, int{ERROR_FILE_NOT_FOUND}, int{WSAECONNRESET}, int{WSAECONNREFUSED}}) {
    const std::string text = system_error_text(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(is_valid_utf8(text)) << code;
    EXPECT_FALSE(text.ends_with('\n') || text.ends_with('\r') || text.ends_with(' ')) << code;
  }
  EXPECT_EQ(system_error_text(0x2000'FFFF), "Unknown error 536936447");

  const char* locale = std::getenv("LC_ALL");
  if (locale != nullptr && std::string_view(locale).starts_with("pt_BR")) {
    const std::string reset = system_error_text(WSAECONNRESET);
    EXPECT_NE(reset.find("\xc3"), std::string::npos) << "expected an accented Portuguese text: " << reset;
  }
}

}  // namespace
}  // namespace qv::platform

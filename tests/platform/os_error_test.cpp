#include "platform/os_error.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "platform/system_error_text.hpp"

namespace qv {
namespace {

TEST(OsErrorText, SystemErrorsCarryTheSystemsTextAndTheirCode) {
  EXPECT_EQ(os_error_text("Access is denied.", 5), "Access is denied. (os error 5)");

  const auto errno_error = std::make_error_code(std::errc::invalid_argument);
  EXPECT_EQ(os_error_text(errno_error),
            errno_error.message() + " (os error " + std::to_string(errno_error.value()) + ")");

  // A socket error, as asio reports it, reads with the system's own text.
  const std::error_code refused = asio::error::connection_refused;
  const std::string text = os_error_text(refused);
  EXPECT_EQ(text, platform::system_error_text(refused.value()) + " (os error " + std::to_string(refused.value()) + ")");
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  EXPECT_FALSE(platform::system_error_text(refused.value()).empty());

  // A library's own error has no operating-system code to show.
  const std::error_code end = asio::error::eof;
  EXPECT_EQ(os_error_text(end), end.message());
}

}  // namespace
}  // namespace qv

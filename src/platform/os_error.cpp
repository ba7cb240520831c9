#include "platform/os_error.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/system_error_text.hpp"

namespace qv {

std::string os_error_text(std::string_view system_text, int code) {
  return fmt::format("{} (os error {})", system_text, code);
}

std::string os_error_text(const std::error_code& error) {
  // Asio reports socket errors in a system category of its own. Their message() is not used: on Windows
  // it comes from the ANSI API, in the system's code page.
  const auto& category = error.category();
  if (category == std::system_category() || category == asio::error::get_system_category()) {
    return os_error_text(platform::system_error_text(error.value()), error.value());
  }
  // errno values, which on Windows are the C library's own and unknown to the system's message table.
  if (category == std::generic_category()) {
    return os_error_text(decode_utf8_lossy(error.message()), error.value());
  }
  return decode_utf8_lossy(error.message());
}

}  // namespace qv

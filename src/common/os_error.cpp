#include "common/os_error.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

namespace qv {

std::string os_error_text(std::string_view system_text, int code) {
  return fmt::format("{} (os error {})", system_text, code);
}

std::string os_error_text(const std::error_code& error) {
  // Asio reports socket errors in a system category of its own.
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category() ||
      category == asio::error::get_system_category()) {
    return os_error_text(error.message(), error.value());
  }
  return error.message();
}

}  // namespace qv

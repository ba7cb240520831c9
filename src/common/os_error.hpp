#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qv {

// An operating-system error reads as the system's text followed by " (os error <code>)".
std::string os_error_text(std::string_view system_text, int code);
// The same for an error code; codes of other categories (a library's own) show only their message.
std::string os_error_text(const std::error_code& error);

}  // namespace qv

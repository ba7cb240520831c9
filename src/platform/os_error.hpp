#pragma once
// How an operating-system error reads in log lines, error texts and replies: the system's own text, as
// valid UTF-8, followed by " (os error <code>)".

#include <string>
#include <string_view>
#include <system_error>

namespace qv {

std::string os_error_text(std::string_view system_text, int code);
// The same for an error code: the system's text for its system codes (asio's socket errors included), the
// C library's for errno values; codes of other categories (a library's own) show only their message.
std::string os_error_text(const std::error_code& error);

}  // namespace qv

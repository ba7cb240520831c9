/*
 * Turns a Windows error number into UTF-8 text, falling back to a line with the number when the
 * system has no message.
 */
#include "platform/system_error_text.hpp"

#include <windows.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/win32/utf16.hpp"

namespace qv::platform {

std::string system_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view view(buffer, length);
    // System messages end with a line break, which would split a log line or a longer message
    // built around the text.
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    text = win32::narrow(view);
  } else {
    text = fmt::format("Unknown error {}", code);
  }
  // FormatMessageW allocated the buffer, so it must go back through LocalFree, after narrow has
  // read it.
  if (buffer)
    ::LocalFree(buffer);
  return text;
}

}  // namespace qv::platform

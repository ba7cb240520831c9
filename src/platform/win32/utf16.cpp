/*
 * Converts between UTF-8 and UTF-16 in two passes, the first measuring and the second writing.
 * Lengths are passed explicitly, so embedded nulls survive and no terminator is added.
 */
#include "platform/win32/utf16.hpp"

#include <windows.h>

#include <algorithm>

namespace qv::platform::win32 {

std::string narrow(std::wstring_view text) {
  // The Windows call rejects a length of 0, so empty text is answered here.
  if (text.empty())
    return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty())
    return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // MB_ERR_INVALID_CHARS makes malformed input fail while measuring, so the second pass only sees
  // valid text.
  if (size <= 0)
    return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace qv::platform::win32

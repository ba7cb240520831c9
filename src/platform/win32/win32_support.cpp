/*
 * Converts text between UTF-16 and UTF-8 and turns Windows error codes into readable messages.
 * Each conversion calls the system twice, first to measure and then to fill a string of that size.
 * Messages arrive as UTF-16 and pass through the same conversion.
 */
#include "platform/win32/win32_support.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::platform::win32 {
namespace {

std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  // The conversion call rejects a zero length, so without this early return empty text would look
  // like a failure.
  if (text.empty())
    return std::string();
  const int size =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

// With no flags, bad surrogates are replaced rather than refused.
std::string narrow(std::wstring_view text) { return to_utf8(text, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view text) { return to_utf8(text, WC_ERR_INVALID_CHARS); }

std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty())
    return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0)
    return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // Because the system allocates the buffer, the argument is really the address of the pointer,
  // hence the cast. Inserts are ignored since no values are supplied for placeholders such as %1.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    text = narrow(view);
  } else {
    text = fmt::format("Unknown error {}", code);
  }
  if (buffer)
    ::LocalFree(buffer);
  return text;
}

}  // namespace qv::platform::win32

#include "platform/environment.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.hpp"

namespace qv::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const auto wide_name = win32::widen(name);
  if (!wide_name)
    return std::nullopt;
  const DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (size == 0)
    return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size));
  if (value.empty())
    return std::string();
  // WC_ERR_INVALID_CHARS refuses an unpaired surrogate: such a value is not valid Unicode.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), text.data(),
                        length, nullptr, nullptr);
  return text;
}

}  // namespace qv::platform

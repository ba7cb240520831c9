/*
 * Reads an environment variable into a narrow string, telling an unset one (no value) from an
 * empty one (empty string).
 */
#include <windows.h>

#include <vector>

#include "platform/environment.hpp"
#include "platform/win32/win32_support.hpp"

namespace qv::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const auto wide_name = win32::widen(name);
  if (!wide_name) {
    return std::nullopt;
  }
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    // An empty variable and a missing one both give length 0; just the last error separates them,
    // which is why it is cleared before the call.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    // On success length leaves out the terminator. A value of 300 characters first returns 301,
    // and the second pass fits.
    if (length < value.size()) {
      return win32::narrow_strict(std::wstring_view(value.data(), length));
    }
    value.resize(length);  // the size needed, terminator included
  }
}

}  // namespace qv::platform

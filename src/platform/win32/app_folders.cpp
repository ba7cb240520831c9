#include "platform/app_folders.hpp"

#include <windows.h>

#include <string>

namespace qv::platform {

std::optional<std::filesystem::path> roaming_app_data_folder() {
  // The wide environment, so a user name outside the ANSI code page keeps its letters.
  const DWORD size = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(L"APPDATA", value.data(), size);
  if (written == 0 || written >= size) {
    return std::nullopt;
  }
  value.resize(written);
  return std::filesystem::path(value);
}

}  // namespace qv::platform

/*
 * Tells whether the current process runs with an elevated token; a token that cannot be opened or
 * read counts as not elevated.
 */
#include <windows.h>

#include "platform/elevation.hpp"

namespace qv::platform {

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_ELEVATION elevation{};
  DWORD written = 0;
  const BOOL read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &written);
  ::CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

}  // namespace qv::platform

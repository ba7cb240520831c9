#pragma once
// Setting the process environment from a test, on both backends. Values are UTF-8; on Windows they are
// set as UTF-16, so that a name with an accented letter reaches the program's wide-character reads intact.

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::test {

#ifdef _WIN32
inline std::wstring env_wide(const char* text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  return out;
}
#endif

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _wputenv_s(env_wide(name).c_str(), env_wide(value).c_str());
#else
  setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _wputenv_s(env_wide(name).c_str(), L"");
#else
  unsetenv(name);
#endif
}

}  // namespace qv::test

/*
 * Starts a program through the shell's runas verb, which asks for elevation, and reports the
 * outcome as a flag and a code.
 */
#include "platform/elevated_start.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {

ElevatedStart start_elevated(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"runas", program.c_str(), nullptr, working_folder.c_str(), SW_HIDE);
  // ShellExecuteW's HINSTANCE is really a number: above 32 means started, and 5, for one, means
  // access denied.
  const auto code = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(result));
  return {code > 32, code};
}

}  // namespace qv::platform

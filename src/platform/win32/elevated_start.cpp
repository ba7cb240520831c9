#include "platform/elevated_start.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/win32/wide_text.hpp"

namespace qv::platform {

bool local_pipe_answers(std::string_view pipe_name, std::chrono::milliseconds wait) {
  const auto name = win32::to_wide(pipe_name);
  if (!name)
    return false;
  if (::WaitNamedPipeW(name->c_str(), static_cast<DWORD>(wait.count())))
    return true;
  return ::GetLastError() == ERROR_PIPE_BUSY;
}

ElevatedStart start_elevated(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"runas", program.c_str(), nullptr, working_folder.c_str(), SW_HIDE);
  const auto code = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(result));
  return {code > 32, code};
}

}  // namespace qv::platform

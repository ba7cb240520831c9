/*
 * Finds the folder of the running executable. A full buffer means that the path was cut short, so
 * the size doubles from 260 until it fits; a failed query gives nullopt.
 */
#include "platform/program_folder.hpp"

#include <windows.h>

#include <string>

namespace qv::platform {

std::optional<std::filesystem::path> own_program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::filesystem::path program(path);
  if (!program.has_parent_path())
    return std::nullopt;
  return program.parent_path();
}

}  // namespace qv::platform

/*
 * Replaces a file's content so that the target keeps its old bytes until the new ones are on disk:
 * everything goes to temp, is flushed, and only then is temp renamed over target. A failed create,
 * write, flush or move ends the work with the system's error text.
 */
#include "platform/durable_file.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/os_error.hpp"
#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

Err<std::string> last_error() {
  const DWORD code = ::GetLastError();
  return err(os_error_text(system_error_text(static_cast<int>(code)), static_cast<int>(code)));
}

}  // namespace

Result<void, std::string> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::string_view bytes) {
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return last_error();
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so a call gets at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5. Empty bytes skip the loop and leave an empty file.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    if (!::WriteFile(file, bytes.data() + written, chunk, &n, nullptr)) {
      // Read the error before CloseHandle, which may overwrite it.
      auto failure = last_error();
      ::CloseHandle(file);
      return failure;
    }
    written += n;
  }
  if (!::FlushFileBuffers(file)) {
    auto failure = last_error();
    ::CloseHandle(file);
    return failure;
  }
  ::CloseHandle(file);
  // Without MOVEFILE_COPY_ALLOWED both paths must be on one volume.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

}  // namespace qv::platform

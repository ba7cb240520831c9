/*
 * Names the kind of a Windows error by looking its code up in a short table; unlisted codes and
 * errors of foreign categories are Other.
 */
#include "platform/os_error_kind.hpp"

#include <windows.h>

#include <utility>

#include <asio/error.hpp>

namespace qv::platform {

std::string_view os_error_kind(const std::error_code& error) {
  // A number means nothing without its category: 5 is access denied for Windows but a different
  // error as an errno value. Both system categories are accepted.
  if (error.category() != asio::error::get_system_category() && error.category() != std::system_category()) {
    return "Other";
  }
  static constexpr std::pair<DWORD, std::string_view> kKinds[] = {
      {ERROR_ACCESS_DENIED, "PermissionDenied"}, {ERROR_FILE_NOT_FOUND, "NotFound"},
      {ERROR_PATH_NOT_FOUND, "NotFound"},        {ERROR_ALREADY_EXISTS, "AlreadyExists"},
      {ERROR_FILE_EXISTS, "AlreadyExists"},      {ERROR_PIPE_BUSY, "ResourceBusy"},
      {ERROR_INVALID_NAME, "InvalidFilename"},   {ERROR_INVALID_PARAMETER, "InvalidInput"},
      {ERROR_NOT_ENOUGH_MEMORY, "OutOfMemory"},  {ERROR_SHARING_VIOLATION, "ResourceBusy"},
  };
  for (const auto& [code, kind] : kKinds) {
    if (static_cast<DWORD>(error.value()) == code) {
      return kind;
    }
  }
  return "Other";
}

}  // namespace qv::platform

/*
 * Turns an error code into a fixed kind name by taking the first matching row of a table.
 */
#include "platform/os_error_kind.hpp"

#include <utility>

namespace qv::platform {

std::string_view os_error_kind(const std::error_code& error) {
  static constexpr std::pair<std::errc, std::string_view> kKinds[] = {
      {std::errc::permission_denied, "PermissionDenied"},
      {std::errc::operation_not_permitted, "PermissionDenied"},
      {std::errc::no_such_file_or_directory, "NotFound"},
      {std::errc::address_in_use, "AddrInUse"},
      {std::errc::file_exists, "AlreadyExists"},
      {std::errc::device_or_resource_busy, "ResourceBusy"},
      {std::errc::resource_unavailable_try_again, "WouldBlock"},
      {std::errc::filename_too_long, "InvalidFilename"},
      {std::errc::not_a_directory, "NotADirectory"},
      {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
      {std::errc::too_many_files_open, "Uncategorized"},
      {std::errc::invalid_argument, "InvalidInput"},
  };
  for (const auto& [condition, kind] : kKinds) {
    // Compares a code with a portable condition, so generic and system category codes both match:
    // EACCES and EPERM each give "PermissionDenied".
    if (error == condition) {
      return kind;
    }
  }
  // Reached by a code outside the table and also by one that holds no error.
  return "Other";
}

}  // namespace qv::platform

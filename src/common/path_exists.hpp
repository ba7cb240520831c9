#pragma once

#include <filesystem>
#include <system_error>

namespace qv {

// A metadata query on `path` succeeds: the file or folder is there and can be looked at.
inline bool path_metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

}  // namespace qv

/*
 * Finds the program's folder by reading the /proc/self/exe link and dropping the file name from
 * its target.
 */
#include "platform/program_folder.hpp"

#include <system_error>

namespace qv::platform {

std::optional<std::filesystem::path> own_program_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.has_parent_path())
    return std::nullopt;
  return program.parent_path();
}

}  // namespace qv::platform

/*
 * Starts a program with root rights: directly when this process already has them, otherwise
 * through pkexec with the program's path as its single argument.
 */
#include "platform/elevated_start.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process_launcher.hpp"

namespace qv::platform {

ElevatedStart start_elevated(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  const DetachedOptions options{.discard_output = true, .working_folder = working_folder.string()};
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> args = root ? std::vector<std::string>{} : std::vector<std::string>{program.string()};
  const auto started = start_detached(root ? program.string() : "pkexec", args, options);
  if (!started)
    return {false, static_cast<std::uint64_t>(started.error().os_code)};
  // Success means only that the process was started; how pkexec ends is not seen here.
  return {true, 0};
}

}  // namespace qv::platform

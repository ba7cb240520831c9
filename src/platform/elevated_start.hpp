#pragma once
// Starting the privileged daemon from the desktop program, without waiting for it. (Whether it runs is
// local_pipe_present of platform/local_pipe_client.hpp.)

#include <cstdint>
#include <filesystem>

namespace qv::platform {

struct ElevatedStart {
  bool started = false;
  // Windows: ShellExecuteW's result, above 32 on success. Linux: the start's error number, 0 on success.
  std::uint64_t code = 0;
};

// Starts `program` with administrator rights and returns without waiting for it. Windows: ShellExecuteW
// with the "runas" verb (the elevation prompt) and a hidden window. Linux: directly when this process is
// root, else through pkexec; detached, its output to the null device.
ElevatedStart start_elevated(const std::filesystem::path& program, const std::filesystem::path& working_folder);

}  // namespace qv::platform

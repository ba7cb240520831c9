#pragma once
// What the desktop program needs to start the daemon: a quick test of the daemon's pipe and an
// elevated start that does not wait.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv::platform {

// True when the pipe exists within `wait`, busy counting as present. Windows: WaitNamedPipeW, with
// ERROR_PIPE_BUSY as present. Linux: a connect to the daemon's Unix socket, EAGAIN (backlog full) as present.
bool local_pipe_answers(std::string_view pipe_name, std::chrono::milliseconds wait);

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

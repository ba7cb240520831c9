#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace qv::platform {
namespace {

std::string_view base_name(std::string_view path, std::string_view separators) {
  const auto cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Reads at most buffer.size() bytes of a small /proc file; an empty view when it cannot be read.
std::string_view read_small(const std::string& path, std::span<char> buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return got > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(got)) : std::string_view();
}

// The process's name, or nothing for a process without a program image.
std::optional<std::string> process_name(std::string_view pid) {
  std::array<char, 4096> buffer;
  const std::string dir = fmt::format("/proc/{}/", pid);
  const ssize_t length = ::readlink((dir + "exe").c_str(), buffer.data(), buffer.size());
  if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
    const auto name = base_name(std::string_view(buffer.data(), static_cast<std::size_t>(length)), "/");
    if (!name.empty()) {
      return std::string(name);
    }
  } else if (length < 0 && errno == ENOENT) {
    // No executable at all: a kernel thread, or a zombie whose program has already ended (or the process
    // went meanwhile). None of them runs a game, and skipping them keeps the walk near one call a process.
    return std::nullopt;
  }
  // The link cannot be read (another user's process): argv[0] ends at its NUL, and a Windows program under
  // wine shows its own path there, with backslashes.
  const auto cmdline = read_small(dir + "cmdline", buffer);
  if (const auto name = base_name(cmdline.substr(0, cmdline.find('\0')), "/\\"); !name.empty()) {
    return std::string(name);
  }
  auto comm = read_small(dir + "comm", buffer);
  if (!comm.empty() && comm.back() == '\n') {
    comm.remove_suffix(1);
  }
  return std::string(comm.substr(0, 15));
}

class ProcFsProcessList final : public ProcessList {
 public:
  std::optional<std::vector<ProcessEntry>> snapshot() const override {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
      return std::nullopt;
    }
    std::vector<ProcessEntry> entries;
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      std::uint32_t pid = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size()) {
        continue;
      }
      if (auto exe_name = process_name(name)) {
        entries.push_back(ProcessEntry{pid, std::move(*exe_name)});
      }
    }
    ::closedir(proc);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return entries;
  }
};

}  // namespace

std::shared_ptr<const ProcessList> system_process_list() {
  static const auto list = std::make_shared<ProcFsProcessList>();
  return list;
}

}  // namespace qv::platform

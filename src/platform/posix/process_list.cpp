#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>

namespace qv::platform {
namespace {

std::string_view base_name(std::string_view path, std::string_view separators) {
  const auto cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Reads at most buffer.size() bytes of a small /proc file; an empty view when it cannot be read.
std::string_view read_small(int dir_fd, const char* name, std::span<char> buffer) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return got > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(got)) : std::string_view();
}

std::string process_name(int dir_fd) {
  std::array<char, 4096> buffer;
  const ssize_t length = ::readlinkat(dir_fd, "exe", buffer.data(), buffer.size());
  if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
    const auto name = base_name(std::string_view(buffer.data(), static_cast<std::size_t>(length)), "/");
    if (!name.empty()) {
      return std::string(name);
    }
  }
  // argv[0] ends at its NUL; a Windows program under wine shows its own path there, with backslashes.
  const auto cmdline = read_small(dir_fd, "cmdline", buffer);
  const auto argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (const auto name = base_name(argv0, "/\\"); !name.empty()) {
    return std::string(name);
  }
  auto comm = read_small(dir_fd, "comm", buffer);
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
      const int dir_fd = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) {
        continue;  // the process ended meanwhile
      }
      entries.push_back(ProcessEntry{pid, process_name(dir_fd)});
      ::close(dir_fd);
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

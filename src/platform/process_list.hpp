#pragma once
// The running processes, as the game registry sees them: a process id and the executable's file name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;  // the file name only, UTF-8
  bool operator==(const ProcessEntry&) const = default;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process in the system's order (Windows: the snapshot's; Linux: by pid); nothing when the list
  // cannot be taken at all.
  virtual std::optional<std::vector<ProcessEntry>> snapshot() const = 0;
};

// Windows: a Toolhelp process snapshot. Linux: /proc, the name being the base name of the executable
// link, else (a link that cannot be read) of argv[0] cut at '/' and '\' (programs run under wine), else
// the kernel's short name; processes without any executable (kernel threads, zombies) are left out.
std::shared_ptr<const ProcessList> system_process_list();

}  // namespace qv::platform

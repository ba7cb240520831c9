#pragma once
// What a group of this process's threads cost: their voluntary context switches (each a sleep that
// another thread's datagram ended) and their time on a CPU, read from /proc/self/task, so a benchmark can
// charge the threads of one peer (the daemon, a forwarder) with what a round trip made them do.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace qv::bench {

using ThreadIds = std::set<pid_t>;

inline ThreadIds thread_ids() {
  ThreadIds ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// The threads in `after` that were not in `before`: those a peer started in between.
inline ThreadIds started_between(const ThreadIds& before, const ThreadIds& after) {
  ThreadIds started;
  for (const pid_t id : after) {
    if (!before.contains(id)) {
      started.insert(id);
    }
  }
  return started;
}

struct ThreadUse {
  std::uint64_t voluntary_switches = 0;
  std::uint64_t cpu_ns = 0;

  ThreadUse operator-(const ThreadUse& earlier) const {
    return {voluntary_switches - earlier.voluntary_switches, cpu_ns - earlier.cpu_ns};
  }
};

// Summed over `threads`; a thread that has ended counts nothing.
inline ThreadUse thread_use(const ThreadIds& threads) {
  ThreadUse use;
  for (const pid_t id : threads) {
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kVoluntary = "voluntary_ctxt_switches:";
      if (line.starts_with(kVoluntary)) {
        use.voluntary_switches += std::stoull(line.substr(kVoluntary.size()));
      }
    }
    // The scheduler's own account, in nanoseconds: finer than the clock ticks of stat.
    std::ifstream schedstat(task + "/schedstat");
    std::uint64_t on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) {
      use.cpu_ns += on_cpu_ns;
    }
  }
  return use;
}

}  // namespace qv::bench

#pragma once
// Benchmarks that change the network (a TUN adapter, host routes, packet filters) run as root in a network
// namespace of their own with only lo: the program runs itself again under `unshare -n`, marked by an
// environment variable, and the copy inside brings lo up before it measures anything.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace qv::bench {

inline constexpr const char* kInPrivateNetns = "QV_BENCH_IN_PRIVATE_NETNS";

inline bool in_private_netns() { return std::getenv(kInPrivateNetns) != nullptr; }
inline bool running_as_root() { return ::geteuid() == 0; }

// Runs this program again with `args` in a new network namespace.
inline Result<platform::ProcessOutput, platform::LaunchError> run_self_in_private_netns(
    const std::vector<std::string>& args, const platform::LaunchOptions& options) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv{"-n", "--", "env", std::string(kInPrivateNetns) + "=1", self};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process("unshare", argv, options);
}

inline bool bring_loopback_up() {
  const auto done = platform::run_process("ip", std::vector<std::string>{"link", "set", "lo", "up"});
  return done && done->exit_code == 0;
}

}  // namespace qv::bench

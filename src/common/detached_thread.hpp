#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {

// Starts `body` on an operating-system thread that nobody joins. A thread that cannot be created ends
// the program ("failed to spawn thread", exit code 101): the programs cannot run without theirs.
inline void spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace qv

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "desktop/http_server.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/runtime.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An accept that fails every time it is tried (here a listener that stopped listening; on a PC a full
// descriptor table) must not spin a worker at full speed: the loop pauses before the next try.
TEST(HttpAccept, FailedAcceptsPauseInsteadOfSpinning) {
  tools::Runtime runtime(2);
  auto listener = platform::bind_tcp_listener(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener.has_value());
  const int fd = listener->native_handle();
  auto is_running = std::make_shared<std::atomic<bool>>(true);
  auto server = async::spawn(
      runtime.executor(), serve_http(std::move(*listener), is_running,
                                     [](std::string) -> asio::awaitable<HttpAnswer> { co_return not_found_answer(); }));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // every accept now fails at once
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds() - before, 0.3);
  EXPECT_FALSE(server.finished());
  server.abort();
  runtime.run(server.join());
}

}  // namespace
}  // namespace qv::desktop

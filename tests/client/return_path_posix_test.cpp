// Measures process CPU time with std::clock, which is wall time on Windows, so it runs natively only.
#include "client/return_path.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "loopback_fixture.hpp"
#include "testing/memory_interceptor.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

TEST(ReturnPathFailingSocket, PausesInsteadOfSpinningAndKeepsServingTheOtherRoute) {
  test::Runtime runtime;
  test::PlainPeer relay_a;
  test::PlainPeer relay_b;
  auto client = test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint());
  ASSERT_TRUE(client);
  const auto to_b = test::client_endpoint(*client, Route::B);
  auto interceptor = std::make_shared<MemoryInterceptor>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Route A's socket is gone before the loop starts (closed while nothing else uses it): every receive on
  // it fails at once.
  client->socket(Route::A).close();
  async::Task task = async::spawn(runtime.executor(), return_path_loop(running, client, interceptor));
  const std::clock_t cpu_before = std::clock();
  std::this_thread::sleep_for(500ms);
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_ms, 250.0);  // a loop retrying at once would burn the whole half second

  relay_b.send_to(test::seal(client->current_session_key(), test::kSessionId, 1, 0, proto::FLAG_DATA,
                             proto::Ipv4Endpoint{{203, 0, 113, 10}, 27015}, test::bytes_of("still served")),
                  to_b);
  EXPECT_TRUE(interceptor->wait_for_injected(1, 5s));
  test::stop_task(runtime, task, client);
}

}  // namespace
}  // namespace qv::client

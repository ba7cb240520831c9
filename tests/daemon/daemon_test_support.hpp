#pragma once
// A DaemonState on a test runtime: fake outside programs, a hand-moved clock, fast watchdog ticks, and a
// client on loopback sockets to put in client_slot.

#include <chrono>
#include <memory>

#include "client/client_test_support.hpp"
#include "client/loopback_fixture.hpp"
#include "daemon/daemon_state.hpp"
#include "platform/host_route_commands.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/runtime.hpp"

namespace qv::daemon::test {

using client::test::LogCapture;
using client::test::ManualClock;
using testing::FakeProcessRunner;

inline asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// A command as FakeProcessRunner::command_lines() shows it: the program, then its arguments.
inline std::vector<std::string> line(const platform::ProcessRequest& request) {
  std::vector<std::string> words{request.program};
  words.insert(words.end(), request.args.begin(), request.args.end());
  return words;
}
inline std::vector<std::string> delete_line(const char* address) {
  return line(platform::delete_host_route_command(v4(address), kAdapterName));
}
// The adapter's index is known in these tests, so adding a route runs no index lookup on Windows.
inline constexpr std::uint32_t kAdapterIndex = 7;
inline std::vector<std::string> add_line(const char* address) {
  return line(platform::add_host_route_command(v4(address), adapter_address(), kAdapterName, kAdapterIndex));
}

struct DaemonFixture {
  explicit DaemonFixture(TunnelSettings tunnel = {}) {
    if (!tunnel.clock) {
      tunnel.clock = clock;
    }
    state = DaemonState::create(runtime.executor(), pool,
                                {.processes = processes, .tunnel = std::move(tunnel), .data_path = data_path.executor()});
    state->host_routes->set_adapter_if_index(kAdapterIndex);
  }
  ~DaemonFixture() { pool.join(); }
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;

  // A client whose relays are loopback sockets, published in client_slot.
  std::shared_ptr<client::MultipathClient> publish_client() {
    auto client = client::test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint(), clock);
    runtime.run(
        [](std::shared_ptr<DaemonState> state, std::shared_ptr<client::MultipathClient> c) -> asio::awaitable<void> {
          auto slot = co_await state->client_slot->lock();
          *slot = c;
        }(state, client));
    return client;
  }
  template <class F>
  void with_routed(F&& f) {
    auto guard = state->routed_ips.try_lock();
    f(**guard);
  }
  std::set<asio::ip::address_v4> routed() {
    std::set<asio::ip::address_v4> copy;
    with_routed([&](auto& routed) { copy = routed; });
    return copy;
  }

  tools::Runtime data_path{1};  // as the daemon's: the route sockets' own thread, outliving every client
  // The pool and the runtime each hand the other work, and a thread may still be inside that hand-over
  // when the work it handed over is done: the pool's threads end first (the destructor joins them), then
  // the runtime's, and only then does the pool go.
  async::BlockingPool pool{2};
  tools::Runtime runtime{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeProcessRunner> processes = std::make_shared<FakeProcessRunner>();
  client::test::PlainPeer relay_a;
  client::test::PlainPeer relay_b;
  std::shared_ptr<DaemonState> state;
};

}  // namespace qv::daemon::test

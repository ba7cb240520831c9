// The tunnel task over the real TUN device, as root in a network namespace of its own: a device holds one
// holder at a time, so a tunnel that comes while another is still opening it must wait for that one.
#include "daemon/tunnel_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "common/endpoint_text.hpp"
#include "daemon/handler_fixture.hpp"
#include "relay/test_relay.hpp"
#include "support/netns.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessRunner;

class TunnelTaskOnTheDevice : public test::HandlerFixture {
 protected:
  std::shared_ptr<DaemonState> make_tunnel_state() {
    return make_state(true, [this](DaemonStateOptions& options) {
      const std::map<std::string, std::string, std::less<>> env{
          {"RELAY_SERVER_A", endpoint_text(relays.a().endpoint())},
          {"RELAY_SERVER_B", endpoint_text(relays.b().endpoint())},
          {"RELAY_PUBLIC_KEY", relays.public_key_hex()}};
      options.tunnel.read_env = [env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
      };
      options.tunnel.make_interceptor = nullptr;  // the TUN device
    });
  }
  std::size_t tunnels_stopped() const { return logged("Quorvantelis L3 Interceptor and Multipath tunnel stopped."); }

  tools::TestRelayPair relays;
};

TEST_F(TunnelTaskOnTheDevice, OffThenOnWhileTheAdapterOpensEndsOn) {
  QV_RUN_IN_PRIVATE_NETNS();
  // The first tunnel's `ip addr` waits for the test, with the device already held by that tunnel.
  std::promise<void> release;
  const std::shared_future<void> first_open_done = release.get_future().share();
  std::atomic<int> addresses_set{0};
  processes->set_script([&](const platform::ProcessRequest& request) {
    if (request.program == "ip" && request.args.at(0) == "addr" && addresses_set.fetch_add(1) == 0) {
      first_open_done.wait();
    }
    return FakeProcessRunner::output("");
  });
  auto state = make_tunnel_state();
  const auto published = [&] {
    const auto slot = state->client_slot->try_lock();
    return slot && (*slot)->has_value();
  };

  EXPECT_EQ(reply_json(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})")["message"], "Optimization set to true");
  ASSERT_TRUE(tools::wait_until([&] { return addresses_set.load() == 1; }));
  EXPECT_EQ(reply_json(state, R"({"cmd":"SET_OPTIMIZATION","enabled":false})")["message"], "Optimization set to false");
  EXPECT_EQ(reply_json(state, R"({"cmd":"SET_OPTIMIZATION","enabled":true})")["message"], "Optimization set to true");
  ASSERT_TRUE(tools::wait_until(published));
  std::this_thread::sleep_for(200ms);  // the second tunnel is at its adapter by now
  release.set_value();

  ASSERT_TRUE(tools::wait_until([&] { return addresses_set.load() == 2; }))
      << "the second tunnel never opened the adapter";
  ASSERT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 1; }));
  std::this_thread::sleep_for(200ms);  // an early end would switch off now
  EXPECT_EQ(logged("Failed to create WindowsWintunInterceptor"), 0u);
  const auto status = reply_json(state, R"({"cmd":"STATUS"})");
  EXPECT_EQ(status["optimization_active"], true);
  EXPECT_TRUE(status.contains("multipath_stats"));

  EXPECT_EQ(reply_json(state, R"({"cmd":"SET_OPTIMIZATION","enabled":false})")["message"], "Optimization set to false");
  EXPECT_TRUE(tools::wait_until([&] { return tunnels_stopped() == 2; }));
}

}  // namespace
}  // namespace qv::daemon

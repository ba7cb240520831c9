// The desktop program's own IPC client against the daemon's pipe server and request handler: the two
// sides agree on how the pipe is opened, framed and answered.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/handler_fixture.hpp"
#include "daemon/served_pipe.hpp"
#include "desktop/ipc_client.hpp"

namespace qv::daemon {
namespace {

using nlohmann::json;

class DesktopClientTest : public test::HandlerFixture {
 protected:
  std::shared_ptr<DaemonState> state = make_state(false);
  test::ServedPipe pipe{runtime.executor(), test::daemon_connections(runtime.executor(), state)};
  std::shared_ptr<const desktop::IpcClient> client = std::make_shared<desktop::IpcClient>(pipe.path());

  json exchange(const json& request) {
    const auto reply = runtime.run(desktop::ipc_request_with_timeout(client, request));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : json();
  }
};

TEST_F(DesktopClientTest, TheDesktopsRequestsGetTheDaemonsReplies) {
  EXPECT_TRUE(desktop::daemon_pipe_present(*client));
  EXPECT_EQ(exchange({{"cmd", "PING"}}),
            json::parse(R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,)"
                        R"("message":"PONG"})"));
  EXPECT_EQ(exchange({{"cmd", "SYNC_GAME_PORTS"}, {"ports", {3074, 27015}}})["message"], "Game ports synchronized");
  const json refused = exchange({{"cmd", "SYNC_ROUTES"}, {"ips", {"1.2.3"}}});
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Invalid command: ", 0), 0u) << refused;
}

}  // namespace
}  // namespace qv::daemon

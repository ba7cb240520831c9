/*
 * Runs the interface's HTTP server on a loopback port and checks its JSON answers as exact text or
 * parsed fields. Each test sends requests over TCP; the server answers from the shared handles,
 * namely the metric cells, the game registry over a fake process list, and an IPC client bound to
 * a socket path in a temporary folder. A test that wants a daemon creates the fake one on that
 * path itself, so the others exercise the answers given when nobody listens. Tests also change the
 * cells between requests and read games.json or the daemon's request log to see what a request
 * caused.
 */
#include "desktop/http_api.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/endpoint_text.hpp"
#include "daemon/tunnel_settings.hpp"
#include "desktop/http_test_client.hpp"
#include "desktop/interface_server.hpp"
#include "fake_daemon/fake_daemon.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/fake_process_list.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::FakeDaemon;
using tools::FakeDaemonAnswer;

// The interface's server on port 0 over the real registry, metrics and IPC client, with the fake daemon
// on a Unix socket of its own.
class HttpApi : public ::testing::Test {
 protected:
  // The handles must be complete before the server is spawned, since requests are answered from
  // them. ASSERT ends only SetUp, but gtest then skips the test body.
  void SetUp() override {
    handles.metrics = LatencyMetrics::create();
    handles.detection_enabled = std::make_shared<std::atomic<bool>>(true);
    handles.registry = GameScanner::load(choices, processes);
    handles.ipc = std::make_shared<IpcClient>(socket_path);
    handles.probe_host = std::make_shared<const std::string>("127.0.0.1");
    auto listener = platform::bind_tcp_listener(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(listener.has_value());
    // Port 0 lets the system pick a free port, so it has to be read here, before the listener is
    // moved into the server.
    port = listener->local_endpoint().port();
    server = async::spawn(runtime.executor(), run_http_server(std::move(*listener), is_running, handles));
  }
  void TearDown() override {
    // Aborting only asks the server to stop; the join waits until it has ended, before the handles
    // and the folder it uses are destroyed.
    server.abort();
    runtime.run(server.join());
  }

  // The body of the answer to `request_line` (HTTP/1.1 and this server's Host added).
  std::string body(const std::string& request_line) {
    const std::string answer =
        test::http_exchange(port, request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    const auto end = answer.find("\r\n\r\n");
    // Skips the four characters of the blank line. An answer without one is returned whole, so a
    // failed comparison shows what arrived.
    return end == std::string::npos ? answer : answer.substr(end + 4);
  }
  // Sends no Host header, unlike body(), and keeps the closing blank line in the result.
  std::string head(const std::string& request_line) {
    const std::string answer = test::http_exchange(port, request_line + " HTTP/1.1\r\n\r\n");
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
  }
  void set_cells(std::uint32_t optimized, std::uint32_t original, std::uint32_t jitter, std::uint32_t loss) {
    auto& cells = *handles.metrics->cells();
    cells.optimized_ping = optimized;
    cells.original_ping = original;
    cells.jitter_ms = jitter;
    cells.packet_loss_pct = loss;
  }

  tools::Runtime runtime{2};
  testing::TempFolder folder;
  std::filesystem::path choices = folder / "games.json";
  std::string socket_path = (folder / "daemon.sock").string();
  // This one process is what makes Counter-Strike 2 the single active game in the status answers.
  std::shared_ptr<testing::FakeProcessList> processes =
      std::make_shared<testing::FakeProcessList>(std::vector<platform::ProcessEntry>{{4321, "cs2.exe"}});
  ApiHandles handles;
  std::shared_ptr<std::atomic<bool>> is_running = std::make_shared<std::atomic<bool>>(true);
  std::uint16_t port = 0;
  async::Task server;
};

TEST_F(HttpApi, StatusCombinesTheCellsWithTheDaemonsTunnel) {
  FakeDaemon daemon(runtime.executor(), socket_path);
  daemon.set_script([](const json& request) -> std::optional<FakeDaemonAnswer> {
    // Returning nothing leaves a request to the fake's own default answer; only STATUS is
    // scripted.
    if (request["cmd"] != "STATUS")
      return std::nullopt;
    return FakeDaemonAnswer::raw(
        R"({"status":"ok","is_root":true,"dns_active":true,"optimization_active":true,"multipath_stats":)"
        R"({"route_a":"127.0.0.1:443","route_b":"127.0.0.1:4433","rtt_a_ms":41.26,"rtt_b_ms":0,"rx_count_a":7,)"
        R"("rx_count_b":0,"jitter_a_ms":2.0,"jitter_b_ms":0.0,"loss_a_pct":1.5,"loss_b_pct":0.0,"down_a":false,)"
        R"("down_b":true,"egress":"A","direct_rtt_ms":null,"primary":"A","duplicating":false,"fec":true,"bypass":false}})"
        "\n");
  });
  // 45 against 60 is a gain of (60 - 45) / 60 = 25%, the figure expected in both dns_gain and
  // lag_reduction.
  set_cells(45, 60, 3, 5);
  handles.metrics->cells()->local_rtt_ms = 2;
  // The text pins key order and number format too: 41.26 becomes 41.3 and the integer 0 becomes
  // 0.0. relay_ping is still 45 because the answer carries the value from before the smoothing
  // that this same request applies to the cell.
  EXPECT_EQ(body("GET /api/status"),
            R"({"active_games":1,"baseline_history":[],"baseline_ping":60,"bypass":false,"connected":true,)"
            R"("detection_enabled":true,"direct_rtt_ms":null,"dns_gain":25,"down_a":false,"down_b":true,)"
            R"("duplicating":false,"egress":"A","fec":true,"ix_jitter_ms":2.0,"ix_loss_pct":0.0,"ix_ptt_rtt_ms":0,)"
            R"("ix_rtt_ms":41.3,"jitter_a_ms":2.0,"jitter_b_ms":0.0,"jitter_reduction":3,"lag_reduction":25,)"
            R"("local_gw_ip":null,"local_rtt_ms":2,"loss_a_pct":1.5,"loss_b_pct":0.0,"optimized_history":[],)"
            R"("packet_loss":5.0,"primary":"A","provider_ip":null,"provider_rtt_ms":0,"relay_ping":45,)"
            R"("route_a":"127.0.0.1:443","route_b":"127.0.0.1:4433","rtt_a_ms":41.3,"rtt_b_ms":0.0,)"
            R"("smartdns_active":true,"smartdns_ping":0,"tunnel_up":true})");
  // The tunnel's 41.26 ms smoothed into optimized_ping: (3 * 41 + 7 * 45) / 10.
  EXPECT_EQ(handles.metrics->optimized_ping(), 43u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves later
  // headers open.
  EXPECT_EQ(head("GET /api/games").rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n", 0),
            0u);
}

TEST_F(HttpApi, StatusWithoutADaemonKeepsTheDefaults) {
  set_cells(37, 0, 0, 0);
  const json status = json::parse(body("GET /api/status"));
  // connected does not stand for the daemon: it is true here with nobody on the socket, while
  // tunnel_up is false.
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["tunnel_up"], false);
  EXPECT_EQ(status["smartdns_active"], false);
  // Comparing the dumped text tells 0.0 from 0, which a numeric comparison would treat as equal.
  EXPECT_EQ(status["rtt_a_ms"].dump(), "0.0");
  EXPECT_EQ(status["route_a"], "203.0.113.10:443 (A)");
  EXPECT_EQ(status["route_b"], "203.0.113.20:4433(B)");
  // They name the relays the daemon's tunnel uses when nothing names others.
  const daemon::TunnelSettings daemon_defaults;
  // Only the start is compared, because the status text adds a route label after the endpoint.
  EXPECT_TRUE(status["route_a"].get<std::string>().starts_with(endpoint_text(daemon_defaults.builtin_route_a)));
  EXPECT_TRUE(status["route_b"].get<std::string>().starts_with(endpoint_text(daemon_defaults.builtin_route_b)));
  EXPECT_EQ(status["ix_rtt_ms"].dump(), "37.0");  // relay_ping while ix_ptt_rtt_ms is 0
  EXPECT_FALSE(status.contains("egress"));
  // A nonzero cell takes precedence over relay_ping: 12 is shown although relay_ping is still 37.
  handles.metrics->cells()->ix_ptt_rtt_ms = 12;
  EXPECT_EQ(json::parse(body("GET /api/status"))["ix_rtt_ms"].dump(), "12.0");
}

TEST_F(HttpApi, SlowDaemonGivesTheDefaultsAndAnOfflineDns) {
  FakeDaemon daemon(runtime.executor(), socket_path);
  daemon.set_script([](const json&) -> std::optional<FakeDaemonAnswer> {
    // Two seconds lies beyond the 1500 ms IPC limit, so this reply comes too late to be used.
    return FakeDaemonAnswer::ok({{"dns_active", true}}).after(2s);
  });
  const auto started = std::chrono::steady_clock::now();
  const json status = json::parse(body("GET /api/status"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status["smartdns_active"], false);
  // The lower bound shows that the request really waited for the daemon, the upper one that it
  // gave up before the reply due at 2 s.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 1900ms);
  EXPECT_EQ(body("POST /api/dns?enabled=true"),
            R"x({"error":"Daemon IPC command timed out (1500ms)","status":"offline"})x");
}

TEST_F(HttpApi, DnsAnswersTheDaemonsReplyOrItsAbsence) {
  EXPECT_EQ(json::parse(body("POST /api/dns?enabled=true"))["status"], "offline");
  // Only the prefix with the socket path is compared; the system's error text follows it.
  EXPECT_EQ(json::parse(body("POST /api/dns?enabled=true"))["error"].get<std::string>().rfind(
                "Daemon Named Pipe error (\"" + socket_path + "\"): ", 0),
            0u);
  EXPECT_EQ(body("GET /api/daemon"), R"({"connected":false,"socket":")" + socket_path + R"("})");

  // The daemon appears after the client has already failed on this path; the same client must
  // reach it without being rebuilt.
  FakeDaemon daemon(runtime.executor(), socket_path);
  daemon.set_script([](const json& request) -> std::optional<FakeDaemonAnswer> {
    if (request["cmd"] == "SET_DNS")
      return FakeDaemonAnswer::raw(
          R"({"status":"error","is_root":true,"dns_active":false,"optimization_active":false,"message":"smartdns já em execução"})"
          "\n");
    return std::nullopt;
  });
  // A refusal goes to the page as the daemon wrote it, keys sorted, for its "message".
  EXPECT_EQ(
      body("POST /api/dns?enabled=false"),
      R"({"dns_active":false,"is_root":true,"message":"smartdns já em execução","optimization_active":false,"status":"error"})");
  EXPECT_EQ(daemon.request_lines().back(), R"({"cmd":"SET_DNS","enabled":false})");
  EXPECT_EQ(json::parse(body("GET /api/daemon"))["status"], "ok");
}

TEST_F(HttpApi, GameChoicesReachGamesJson) {
  EXPECT_EQ(json::parse(body("GET /api/games"))[0]["name"], "Counter-Strike 2");
  // The id is matched without regard to case, and the file below stores it as cs2. Toggling takes
  // no value, so the second call restores the game.
  EXPECT_EQ(body("POST /api/games/toggle?id=CS2"), "ok");
  EXPECT_EQ(json::parse(body("GET /api/games"))[0]["enabled"], false);
  EXPECT_NE(testing::read_file(choices).find("\"disabled\": [\n    \"cs2\"\n  ]"), std::string::npos);
  EXPECT_EQ(body("POST /api/games/toggle?id=cs2"), "ok");
  EXPECT_EQ(json::parse(body("GET /api/games"))[0]["enabled"], true);
  // An id only in a header, or a lookalike key, touches nothing.
  const std::string before = testing::read_file(choices);
  // pid=cs2 contains the text id=cs2, so a plain substring search would toggle the game. The
  // answer is ok either way; only the unchanged file proves that nothing happened.
  EXPECT_EQ(body("POST /api/games/toggle?pid=cs2"), "ok");
  EXPECT_EQ(testing::read_file(choices), before);

  EXPECT_EQ(body("POST /api/smart_bypass?enabled=false"), R"({"enabled":false,"status":"ok"})");
  EXPECT_EQ(body("GET /api/smart_bypass"), R"({"enabled":false})");
  EXPECT_NE(testing::read_file(choices).find("\"smart_bypass_enabled\": false"), std::string::npos);
  // 0 does not count as false here: the switch comes back on.
  EXPECT_EQ(body("POST /api/smart_bypass?enabled=0"), R"({"enabled":true,"status":"ok"})");
}

TEST_F(HttpApi, DetectionOffHidesGamesAndGains) {
  // With detection on, these cells would give a gain of 25, so the 0 below comes from the switch
  // and not from the figures.
  set_cells(45, 60, 0, 0);
  EXPECT_EQ(body("POST /api/detection?enabled=false"), R"({"detection_enabled":false,"status":"ok"})");
  EXPECT_FALSE(handles.metrics->probing_started());
  EXPECT_EQ(body("GET /api/games"), "[]");
  const json status = json::parse(body("GET /api/status"));
  EXPECT_EQ(status["active_games"], 0);
  EXPECT_EQ(status["lag_reduction"], 0);
  // Checked before detection is turned on again, so it covers both the games and the status
  // request.
  EXPECT_EQ(processes->snapshots(), 0);  // no scan at all
  EXPECT_EQ(body("POST /api/detection?enabled=true"), R"({"detection_enabled":true,"status":"ok"})");
  EXPECT_TRUE(handles.detection_enabled->load());
  EXPECT_TRUE(handles.metrics->probing_started());
}

}  // namespace
}  // namespace qv::desktop

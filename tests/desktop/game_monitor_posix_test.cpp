#include "desktop/game_monitor.hpp"

#include <gtest/gtest.h>

#include "fake_daemon/fake_daemon.hpp"
#include "fake_probe_jobs.hpp"
#include "testing/fake_process_list.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NetstatProtocol;
using platform::ProcessEntry;
using tools::FakeDaemon;
using tools::FakeDaemonAnswer;

constexpr std::uint32_t kGamePid = 4242;

// UDP rows have no state column, so the pid follows the two addresses directly; the TCP row in the
// first test has ESTABLISHED in between.
std::string udp_row(std::string_view local, std::string_view remote, std::uint32_t pid) {
  return fmt::format("  UDP    {}    {}    {}\n", local, remote, pid);
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    // One local port with two peers. The second peer is on a private network and must never turn
    // up in SYNC_ROUTES.
    set_udp(udp_row("192.168.0.20:27005", "203.0.113.7:27015", kGamePid) +
            udp_row("192.168.0.20:27005", "192.168.1.20:9000", kGamePid));
    // direct_ms is read when the probe runs, so a test can change the direct latency between two
    // cycles.
    jobs->ping = [this](const test::ProbeCall&) { return std::optional<std::uint32_t>(direct_ms.load()); };
    // With the direct 50 ms, the tunnel's 40 wins by default. The 60 shows up only when no probe
    // delivers a direct figure.
    metrics->cells()->optimized_ping = 40;
    metrics->cells()->original_ping = 60;
  }
  // The monitor uses lambdas that capture this fixture, so it must have ended, not merely been
  // told to stop, before any member is destroyed.
  ~MonitorTest() override {
    task.abort();
    runtime.run(task.join());
  }

  void start() {
    task = async::spawn(runtime.executor(), run_game_monitor(is_running, detection, ipc, metrics, scanner,
                                                             MonitorEnvironment{pool, netstat, jobs, clock, sleeper}));
    // The first pause is usually the end of the first cycle, so that cycle's results can be
    // checked right after start(). While the monitor still waits for tunnel statistics it is a 250
    // ms pause inside the cycle.
    ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == 1; }));
  }
  // Lets the monitor go on until its next pause of `length` (the end of a cycle by default).
  void cycle(std::chrono::milliseconds length = 2s) {
    do {
      // Read before allow(): once released, the monitor may reach its next sleep at once, and a
      // count taken afterwards would be one too high and never be reached.
      const int target = sleeper->sleeps() + 1;
      sleeper->allow(1);
      // A monitor that has ended never sleeps again, so finishing must also end the wait.
      ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == target || task.finished(); }));
    } while (!task.finished() && sleeper->durations().back() != length);
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      cycle();
    }
  }
  // Replaces the whole process list, so a call also removes the games set before it.
  void game(bool running, std::uint32_t pid = kGamePid, std::string exe = "cs2.exe") {
    processes->set(running ? std::vector<ProcessEntry>{{pid, std::move(exe)}} : std::vector<ProcessEntry>{});
  }
  void set_udp(std::string table) {
    std::lock_guard lock(mutex);
    udp = std::move(table);
  }
  void set_tcp(std::string table) {
    std::lock_guard lock(mutex);
    tcp = std::move(table);
  }
  // The requests sent since the last call, as lines.
  std::vector<std::string> sent() {
    // Reading and clearing are two steps. Call this while the monitor is parked, or a request
    // arriving between them is lost.
    auto lines = daemon.request_lines();
    daemon.clear();
    return lines;
  }

  // Declared first and so destroyed last: the daemon and the task run on its executor.
  tools::Runtime runtime;
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>(2);
  // Must stay above the daemon and the IPC client, whose socket path is built from it during
  // initialization.
  testing::TempFolder folder;
  FakeDaemon daemon{runtime.executor(), folder / "daemon.sock"};
  std::shared_ptr<const IpcClient> ipc = std::make_shared<IpcClient>((folder / "daemon.sock").string());
  std::shared_ptr<testing::FakeProcessList> processes = std::make_shared<testing::FakeProcessList>();
  std::shared_ptr<GameScanner> scanner = GameScanner::empty(processes);
  std::shared_ptr<LatencyMetrics> metrics = LatencyMetrics::create();
  std::shared_ptr<test::FakeProbeJobs> jobs = std::make_shared<test::FakeProbeJobs>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<test::FakeSleeper> sleeper = std::make_shared<test::FakeSleeper>(clock);
  // Clearing this one ends the monitor; clearing detection only lowers the tunnel and leaves the
  // monitor running.
  std::shared_ptr<std::atomic<bool>> is_running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> detection = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint32_t> direct_ms{50};
  // Guards udp and tcp, which a test may replace while the monitor reads them through netstat.
  std::mutex mutex;
  std::string udp;
  std::string tcp;
  // Hands out a copy taken under the lock, so the monitor parses a table that no later set_udp()
  // or set_tcp() can change.
  NetstatSource netstat = [this](NetstatProtocol protocol) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    return protocol == NetstatProtocol::Udp ? udp : tcp;
  };
  async::Task task;
};

// Follows one raise from detection to the last sync. The order matters: the tunnel is switched on,
// its statistics are awaited, and only then are ports sampled and routes, ports and pids sent.
TEST_F(MonitorTest, AGameRaisesTheTunnelAndItsPublicServersAreRouted) {
  // The statistics come with the third STATUS, which leaves two 250 ms pauses between the three
  // requests.
  daemon.set_stats_after(3);
  // Only the first of these can become a route: the second is the TCP peer set below, the third is
  // no address and the last is private.
  daemon.set_sample_message("198.51.100.3, 198.51.100.4,not-an-address,10.8.0.9");
  // The row belongs to pid 1 and not to the game, so a TCP peer is kept out whichever process owns
  // it.
  set_tcp("  TCP    192.168.0.20:50000    198.51.100.4:443    ESTABLISHED    1\n");
  game(true);
  tools::LogCapture log;
  // Stops in the first 250 ms pause; the cycle() after it passes the second one and ends at the 2
  // s pause.
  start();
  cycle();
  EXPECT_EQ(log.count_exact("quorvantelis_desktop", "Game detected: raising the tunnel"), 1u);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"cmd":"SET_OPTIMIZATION","enabled":true})",
                        R"({"cmd":"STATUS"})",
                        R"({"cmd":"STATUS"})",
                        R"({"cmd":"STATUS"})",
                        R"({"cmd":"SAMPLE_PORTS","ports":[27005]})",
                        // The TCP peer and every address that cannot be tunnelled stay out.
                        R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7","198.51.100.3"]})",
                        R"({"cmd":"SYNC_GAME_PORTS","ports":[27005]})",
                        R"({"cmd":"SYNC_GAME_PIDS","pids":[4242]})",
                    }));
  const auto pauses = sleeper->durations();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 250ms), 2);
  // Direct 50 against tunnel 40: the game stays on the tunnel.
  const auto figures = scanner->game_metrics("cs2");
  ASSERT_TRUE(figures);
  // The 20% is the saving measured against the direct figure: (50 - 40) / 50.
  EXPECT_EQ(figures->route_reason, "Túnel Multipath ativo: 40ms vs 50ms direto (20% mais rápido)");
  EXPECT_EQ(figures->server_ip, "203.0.113.7");
  EXPECT_EQ(figures->original_ping, 50u);
  EXPECT_EQ(figures->optimized_ping, 40u);
  auto calls = jobs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].host, "203.0.113.7");
  // The probe is given the game's local port 27005, not the server's 27015.
  EXPECT_EQ(calls[0].port, 27005);
  EXPECT_FALSE(calls[0].routed);

  // From now on the server is routed into the adapter: its probe must be told so.
  cycle();
  calls = jobs->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].routed);
  // A tunnel that is already up is neither raised nor asked for STATUS again, and the sampled
  // address stays in the routes without a new sample.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7","198.51.100.3"]})",
                        R"({"cmd":"SYNC_GAME_PORTS","ports":[27005]})",
                        R"({"cmd":"SYNC_GAME_PIDS","pids":[4242]})",
                    }));
}

TEST_F(MonitorTest, AfterTheGameExitsFourteenCyclesKeepTheRoutesAndTheFifteenthLowers) {
  game(true);
  start();
  cycle();
  // Throws away the requests of the raise, so that the loop below compares idle cycles only.
  sent();
  game(false);
  tools::LogCapture log;
  // Ports and pids are emptied from the first idle cycle on, while the routes stay for a game that
  // may come back.
  for (int i = 0; i < 14; ++i) {
    cycle();
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7"]})",
                                                R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
                                                R"({"cmd":"SYNC_GAME_PIDS","pids":[]})"}))
        << "idle cycle " << i + 1;
  }
  cycle();
  EXPECT_EQ(log.count_exact("quorvantelis_desktop", "No game running for a while: lowering the tunnel"), 1u);
  // Lowering empties the three lists before it switches the optimization off.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"cmd":"SYNC_ROUTES","ips":[]})", R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
                        R"({"cmd":"SYNC_GAME_PIDS","pids":[]})", R"({"cmd":"SET_OPTIMIZATION","enabled":false})"}));
  // Once lowered, idle cycles send nothing at all.
  cycles(3);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MonitorTest, AGameEveryOtherCycleNeverLowersAndFiguresInsideTheHysteresisNeverSwitch) {
  start();
  // The game is missing in 20 of the 40 cycles, more than the fifteen that lower the tunnel. The
  // test passes only if seeing the game restarts the idle count.
  for (int i = 0; i < 40; ++i) {
    game(i % 2 == 0);
    // The cycles with a game see 38 ms at i = 0, 4, 8 and 42 ms at i = 2, 6, 10, so the faster
    // path changes each time by a margin of just 2 ms.
    direct_ms = i % 4 < 2 ? 38 : 42;  // tunnel 40: inside 3.0 either way
    cycle();
    if (i % 2 == 0) {
      const auto figures = scanner->game_metrics("cs2");
      ASSERT_TRUE(figures);
      EXPECT_FALSE(figures->bypass_direct) << "cycle " << i;
    }
  }
  EXPECT_EQ(daemon.count("SET_OPTIMIZATION"), 1u);  // raised once, never lowered
}

TEST_F(MonitorTest, SmartRoutingOffForcesTheTunnelAndADirectGameIsLeftOut) {
  // Set before start(), so that the first decision is already made with the bypass off.
  scanner->smart_bypass_enabled() = false;
  direct_ms = 10;
  game(true);
  start();
  EXPECT_EQ(scanner->game_metrics("cs2")->route_reason, "Túnel forçado (Bypass desativado nas configurações)");
  // Direct 10 beats tunnel 40, so the forced tunnel has no gain to show, and the figure stays at 0
  // instead of going negative.
  EXPECT_EQ(scanner->game_metrics("cs2")->gain_percent, 0u);
  sent();

  scanner->smart_bypass_enabled() = true;
  tools::LogCapture log;
  cycle();
  // The 30 ms lead is far outside the 3.0 margin, so a single cycle is enough to switch.
  EXPECT_TRUE(scanner->game_metrics("cs2")->bypass_direct);
  EXPECT_EQ(
      log.count_exact("quorvantelis_desktop",
                      "Smart Routing: Bypassing tunnel for game cs2 (Direct ISP 10ms is faster than Tunnel 40ms)"),
      1u);
  // Its addresses stay known and routed while a game is active; its process and ports are not synced.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7"]})",
                                              R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
                                              R"({"cmd":"SYNC_GAME_PIDS","pids":[]})"}));
}

TEST_F(MonitorTest, TwoGamesAndAGameWithoutAddressesOfItsOwn) {
  processes->set(std::vector<ProcessEntry>{{kGamePid, "cs2.exe"}, {5000, "dota2.exe"}});
  start();
  EXPECT_EQ(jobs->calls().size(), 1u);  // dota2 has no addresses and none are known yet: no server
  // The second game has no server yet, but its pid is synced all the same.
  EXPECT_EQ(sent().back(), R"({"cmd":"SYNC_GAME_PIDS","pids":[4242,5000]})");
  cycle();
  const auto calls = jobs->calls();
  // calls() accumulates: one probe from the first cycle and two from the second.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].host, "203.0.113.7");  // now it takes the known ones
  EXPECT_EQ(calls[2].port, 80);             // with no local port of its own
  EXPECT_TRUE(calls[2].routed);
  EXPECT_EQ(scanner->game_metrics("dota2")->server_ip, "203.0.113.7");
}

TEST_F(MonitorTest, AGameWithNothingKnownIsDecidedOnTheScanFigures) {
  // Without rows there is no local port to sample and no peer to probe, so both steps are skipped.
  set_udp("");
  game(true);
  start();
  EXPECT_TRUE(jobs->calls().empty());
  EXPECT_EQ(daemon.count("SAMPLE_PORTS"), 0u);
  const auto figures = scanner->game_metrics("cs2");
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->original_ping, 60u);  // scan_ping: the original ping cell
  EXPECT_EQ(figures->server_ip, std::nullopt);
  // With the scan's 60 against the tunnel's 40, the game stays on the tunnel and its pid is
  // synced.
  EXPECT_EQ(sent().back(), R"({"cmd":"SYNC_GAME_PIDS","pids":[4242]})");
}

TEST_F(MonitorTest, AnUnansweredRaiseIsRetriedAndTheDaemonMayComeAndGo) {
  daemon.stop();
  game(true);
  tools::LogCapture log;
  start();
  cycle();
  // One line for each attempt: the first cycle and the one after it both tried and got no answer.
  EXPECT_EQ(log.count_exact("quorvantelis_desktop", "Game detected: raising the tunnel"), 2u);
  daemon.start();
  cycle();
  // The cycle whose raise is answered goes straight on to the syncs.
  EXPECT_EQ(daemon.commands().front(), "SET_OPTIMIZATION");
  EXPECT_EQ(daemon.commands().back(), "SYNC_GAME_PIDS");
  sent();
  // Gone while raised: the syncs fail and nothing else changes; back, they go on.
  daemon.stop();
  cycles(2);
  daemon.start();
  cycle();
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"SYNC_ROUTES", "SYNC_GAME_PORTS", "SYNC_GAME_PIDS"}));
  // The third line came from the raise that succeeded. The outage afterwards added none, because
  // the monitor still counts the tunnel as raised.
  EXPECT_EQ(log.count_exact("quorvantelis_desktop", "Game detected: raising the tunnel"), 3u);
}

TEST_F(MonitorTest, DetectionOffLowersUntilTheDaemonAnswers) {
  game(true);
  start();
  sent();
  // Closes the connection on SET_OPTIMIZATION without a reply; nullopt leaves the other commands
  // to the fake's normal answers.
  daemon.set_script([](const json& request) -> std::optional<FakeDaemonAnswer> {
    if (request["cmd"] == "SET_OPTIMIZATION") {
      return FakeDaemonAnswer::close();
    }
    return std::nullopt;
  });
  *detection = false;
  // With detection off the monitor pauses for 500 ms. The default cycle() would wait for a 2 s
  // pause that never comes.
  cycle(500ms);
  cycle(500ms);
  EXPECT_EQ(daemon.count("SET_OPTIMIZATION"), 2u);  // not answered: tried again
  daemon.set_script({});
  cycle(500ms);
  cycle(500ms);
  // Two unanswered attempts and one answered; the fourth cycle had nothing left to lower.
  EXPECT_EQ(daemon.count("SET_OPTIMIZATION"), 3u);
  // Back on: known addresses were forgotten, the cached destinations were not.
  *detection = true;
  // With an empty table, the host probed below can come only from the cached destinations.
  set_udp("");
  sent();
  cycle();
  EXPECT_EQ(sent().front(), R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  EXPECT_EQ(jobs->calls().back().host, "203.0.113.7");
}

// The SYNC_ROUTES request among `lines`, or an empty text.
std::string routes_request(const std::vector<std::string>& lines) {
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.starts_with(R"({"cmd":"SYNC_ROUTES")"); });
  return found == lines.end() ? std::string() : *found;
}

TEST_F(MonitorTest, SamplingRepeatsEveryThreeSecondsUntilAServerIsKnownThenEveryNinety) {
  // Only a private peer, and the daemon's sampling finds nothing: no address becomes known.
  set_udp(udp_row("192.168.0.20:27005", "192.168.1.20:9000", kGamePid));
  daemon.set_sample_message(std::nullopt);
  game(true);
  start();                                      // 0 s: the port is new
  cycles(4);                                    // 2, 4, 6 and 8 s
  EXPECT_EQ(daemon.count("SAMPLE_PORTS"), 3u);  // at 0, 4 and 8 s

  set_udp(udp_row("192.168.0.20:27005", "203.0.113.7:27015", kGamePid));
  daemon.clear();
  cycle();  // 10 s: the server is known from now on
  clock->advance(76s);
  cycle();  // 88 s: 80 s after the last sampling
  EXPECT_EQ(daemon.count("SAMPLE_PORTS"), 0u);
  clock->advance(8s);
  cycle();  // 98 s
  EXPECT_EQ(daemon.count("SAMPLE_PORTS"), 1u);
}

TEST_F(MonitorTest, WithoutAGameAnAddressStaysKnownForLessThanFiveMinutes) {
  daemon.stop();  // the tunnel is never raised, so no idle lowering forgets the addresses early
  game(true);
  start();  // 0 s: cs2's server becomes known
  game(false);
  clock->advance(297s);
  cycle();  // 299 s: no game; the address is 299 s old
  // A game without addresses of its own takes the known ones.
  set_udp("");
  game(true, 5000, "dota2.exe");
  jobs->clear();
  cycle();  // 301 s: the address is confirmed again
  ASSERT_EQ(jobs->calls().size(), 1u);
  EXPECT_EQ(jobs->calls()[0].host, "203.0.113.7");

  game(false);
  clock->advance(298s);
  cycle();  // 601 s: no game; the address is 300 s old and forgotten
  game(true, 6000, "gta5.exe");
  jobs->clear();
  cycle();
  EXPECT_TRUE(jobs->calls().empty());  // no server to probe
}

TEST_F(MonitorTest, AGamesLastDestinationsServeItForLessThanFiveMinutes) {
  set_udp(udp_row("192.168.0.20:27005", "203.0.113.7:27015", kGamePid) +
          udp_row("192.168.0.20:27005", "198.51.100.3:27015", kGamePid));
  daemon.set_sample_message(std::nullopt);
  game(true);
  start();  // 0 s: both servers are stored for cs2
  // A pause of detection forgets the known addresses; the game then shows no server of its own.
  *detection = false;
  cycle(500ms);
  set_udp(udp_row("192.168.0.20:27005", "*:*", kGamePid));
  clock->advance(296500ms);
  *detection = true;
  sent();
  cycle();  // 299 s: the stored list is used
  EXPECT_EQ(routes_request(sent()), R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7","198.51.100.3"]})");

  *detection = false;
  cycle(500ms);
  *detection = true;
  sent();
  cycle();  // 301.5 s: too old; only the server chosen before is left
  EXPECT_EQ(routes_request(sent()), R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.7"]})");
}

TEST_F(MonitorTest, ClearingIsRunningLowersARaisedTunnelAndEnds) {
  game(true);
  start();
  sent();
  *is_running = false;
  // The monitor is parked in a pause and has to be let out before it can notice the cleared flag.
  sleeper->allow(1);
  ASSERT_TRUE(tools::wait_until([&] { return task.finished(); }));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"cmd":"SYNC_ROUTES","ips":[]})", R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
                        R"({"cmd":"SYNC_GAME_PIDS","pids":[]})", R"({"cmd":"SET_OPTIMIZATION","enabled":false})"}));
}

}  // namespace
}  // namespace qv::desktop

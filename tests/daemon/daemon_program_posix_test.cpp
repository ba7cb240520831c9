// The daemon as a real process, in a network namespace of its own with only `lo`: its pipe, its DNS
// forwarder on 127.0.0.1:53 over the fake upstream, PowerShell (whose adapter steps the test build is told
// to run) and netsh replaced by scripts on PATH that log their arguments, and its shutdown on a signal.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/endpoint_text.hpp"
#include "common/text.hpp"
#include "daemon/child_process.hpp"
#include "daemon/handler_fixture.hpp"
#include "daemon/line_client.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "platform/process_launcher.hpp"
#include "relay/test_relay.hpp"
#include "smartdns/dns_messages.hpp"
#include "support/netns.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Logs each call as its arguments separated by 0x1f, one call per line. The snapshot prints one adapter
// with a static server; restoring it takes a moment, so a second signal can arrive meanwhile.
constexpr const char* kFakePowershell = R"(#!/bin/sh
printf '%s\037' powershell "$@" >> "$QV_COMMAND_LOG"; echo >> "$QV_COMMAND_LOG"
case "$3" in
  *Get-NetIPConfiguration*) echo 'Ethernet|2|192.0.2.53' ;;
  Set-DnsClientServerAddress\ -InterfaceAlias*) sleep 0.3 ;;
esac
)";
// printf repeats its format for each argument, so arguments that contain spaces stay whole in the
// log. The script prints nothing to its caller.
constexpr const char* kFakeNetsh = R"(#!/bin/sh
printf '%s\037' netsh "$@" >> "$QV_COMMAND_LOG"; echo >> "$QV_COMMAND_LOG"
)";

// The real ip, with each call logged first, so the log shows route changes among the PowerShell calls.
constexpr const char* kLoggingIp = R"(#!/bin/sh
printf '%s\037' ip "$@" >> "$QV_COMMAND_LOG"; echo >> "$QV_COMMAND_LOG"
exec /usr/sbin/ip "$@"
)";

// The adapter name and address are those the fake snapshot prints, so the two must be changed
// together.
const char* const kRestoreScript =
    "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('192.0.2.53')";

// The temporary stream closes at the end of its statement, so the text is on disk and the file no
// longer open for writing when the daemon runs it; Linux refuses to execute a file that is open
// for writing.
void write_program(const fs::path& path, const char* text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

// Runs the daemon as a child process against a fake upstream and fake commands in a temporary
// folder. A test enters its private network namespace first and then calls start_environment(),
// which is therefore not done in SetUp(): a socket belongs to the namespace it was opened in, and
// the daemon must be able to reach the upstream.
class DaemonProgramTest : public ::testing::Test {
 protected:
  void start_environment() {
    std::string pattern = (fs::temp_directory_path() / "qv-daemon-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // it may change.
    folder = ::mkdtemp(pattern.data());
    pipe_path = (folder / "run" / "quorvantelis.sock").string();
    fs::create_directory(folder / "bin");
    write_program(folder / "bin" / "powershell", kFakePowershell);
    write_program(folder / "bin" / "netsh", kFakeNetsh);
    write_program(folder / "bin" / "ip", kLoggingIp);
    upstream = std::make_unique<tools::FakeDnsServer>(dns_context.get_executor());
    tools::FakeDnsBehaviour answers;
    answers.answers = {tools::FakeRecord::a("198.51.100.7", 3600)};
    upstream->set_behaviour(answers);
    // The thread starts last, so the answers are set before another thread can be serving queries
    // from them.
    dns_thread = std::thread([this] { dns_context.run(); });
  }
  void TearDown() override {
    // The order matters: destroying the children kills any that still run, so nothing uses the
    // upstream or the folder while these are taken down. The context is stopped and its thread
    // joined before the upstream is reset. A test that ends before start_environment() leaves no
    // thread and an empty folder path, hence the two checks.
    daemons.clear();
    dns_context.stop();
    if (dns_thread.joinable()) {
      dns_thread.join();
    }
    upstream.reset();
    if (!folder.empty()) {
      fs::remove_all(folder);
    }
  }

  test::ChildProcess& start_daemon(std::vector<std::string> extra = {}, std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {QV_TEST_DAEMON,
                                     "--pipe",
                                     pipe_path,
                                     "--dns-addr",
                                     "127.0.0.1:53",
                                     "--upstream",
                                     endpoint_text(upstream->endpoint()),
                                     "--adapter-dns",
                                     "true"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // ChildProcess puts these entries ahead of the inherited ones, so PATH may appear twice and a
    // lookup finds this one first. Within it the folder of scripts comes first, so they are found
    // before the real programs of the same name.
    environment.push_back("PATH=" + (folder / "bin").string() + ":" + path);
    environment.push_back("NO_COLOR=1");
    environment.push_back("QV_COMMAND_LOG=" + (folder / "commands.log").string());
    // The index in the file name gives each daemon its own output files; a second daemon with the
    // same name would truncate the first one's.
    daemons.push_back(std::make_unique<test::ChildProcess>(argv, folder / ("daemon" + std::to_string(daemons.size())),
                                                           std::move(environment)));
    return *daemons.back();
  }

  // The daemon with the relay pair in its environment.
  test::ChildProcess& start_daemon_with(tools::TestRelayPair& relays) {
    return start_daemon(
        {}, {"RELAY_SERVER_A=" + endpoint_text(relays.a().endpoint()),
             "RELAY_SERVER_B=" + endpoint_text(relays.b().endpoint()), "RELAY_PUBLIC_KEY=" + relays.public_key_hex()});
  }

  // A failed connection counts as no answer, so wait_until can call this from the moment the
  // daemon is started.
  bool pipe_answers() {
    try {
      test::LineClient client(pipe_path, seconds(2));
      return client.request(R"({"cmd":"PING"})").has_value();
    } catch (const std::exception&) { return false; }
  }
  std::string raw_request(const std::string& line) {
    test::LineClient client(pipe_path, seconds(10));
    return client.request(line).value_or("");
  }
  // No reply gives a null value instead of a parse error. Looking up a field in it yields null and
  // contains() is false, so a comparison fails or a poll goes on.
  nlohmann::json request(const std::string& line) {
    const std::string reply = raw_request(line);
    return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
  }

  // Reads the calls in the order they were logged, one vector per line. Every argument is followed
  // by the separator, so "ip", "route", "del" leaves an empty part at the end, which is dropped;
  // an empty argument would be dropped with it. Without a log file there are no calls.
  std::vector<std::vector<std::string>> commands() const {
    std::ifstream file(folder / "commands.log");
    std::vector<std::vector<std::string>> calls;
    for (std::string line; std::getline(file, line);) {
      auto& call = calls.emplace_back();
      for (auto part : split(line, '\x1f')) {
        if (!part.empty()) {
          call.emplace_back(part);
        }
      }
    }
    return calls;
  }

  // True when a query to the forwarder on 127.0.0.1:53 is answered.
  static bool forwarder_answers(milliseconds limit = seconds(2)) {
    asio::io_context context;
    // The socket is not connected, so a port nobody listens on shows up as silence, not as an
    // error. A false result therefore takes the full limit, which is why tests that expect one
    // pass a short limit.
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto query = smartdns::testing::query(0x4242, "game.example", 1);
    socket.send_to(asio::buffer(query), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 53));
    timeval wait{0, static_cast<suseconds_t>(limit.count() * 1000)};
    // tv_usec must stay below a million or the option is refused. A limit of 2 s is 2,000,000 µs
    // and becomes 2 s and 0 µs; 300 ms becomes 0 s and 300,000 µs.
    wait.tv_sec = wait.tv_usec / 1'000'000;
    wait.tv_usec %= 1'000'000;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint8_t answer[512];
    // The native call honours the receive timeout, while asio's blocking receive would go on
    // waiting after it. A DNS header is 12 bytes, so an answer must hold more than that; a timeout
    // gives -1.
    return ::recv(socket.native_handle(), answer, sizeof answer, 0) > 12;
  }

  fs::path folder;
  std::string pipe_path;
  // Declared before the upstream, which uses its executor, so that it is destroyed after it.
  asio::io_context dns_context;
  std::unique_ptr<tools::FakeDnsServer> upstream;
  std::thread dns_thread;
  // Held by pointer so that the reference start_daemon() returned stays valid when a second daemon
  // makes the vector grow.
  std::vector<std::unique_ptr<test::ChildProcess>> daemons;
};

TEST_F(DaemonProgramTest, ServesRefusesASecondDaemonAndPutsThePcBackOnASignal) {
  QV_RUN_IN_PRIVATE_NETNS();
  start_environment();
  auto& daemon = start_daemon();
  ASSERT_TRUE(tools::wait_until([&] { return pipe_answers(); })) << daemon.standard_output() << daemon.standard_error();
  const std::string listening = " INFO quorvantelis_daemon: Windows Named Pipe listening on \"" + pipe_path + "\"\n";
  ASSERT_TRUE(daemon.wait_for_output(listening)) << daemon.standard_output();
  const std::string started = daemon.standard_output();
  EXPECT_NE(started.find(" INFO quorvantelis_daemon: Starting Quorvantelis System Daemon (PID: "), std::string::npos);
  EXPECT_NE(started.find(" INFO quorvantelis_daemon: Running as root/elevated: true\n"), std::string::npos);
  struct stat socket_info {};
  ASSERT_EQ(::stat(pipe_path.c_str(), &socket_info), 0);
  // Connecting to a Unix socket takes write permission on its file, so this mode lets clients
  // without root privileges in.
  EXPECT_EQ(socket_info.st_mode & 0777, 0666u);

  // Compared as text, not as JSON, so the order of the fields is checked too.
  EXPECT_EQ(raw_request(R"({"cmd":"PING"})"),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"message":"PONG"})");
  EXPECT_EQ(request(R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");
  EXPECT_TRUE(forwarder_answers());
  ASSERT_EQ(commands().size(), 4u);  // conflict check, netsh, snapshot, redirect
  EXPECT_EQ(commands()[0], test::powershell(test::kConflictScript));
  EXPECT_EQ(commands()[1], (std::vector<std::string>{"netsh", "interface", "ipv4", "show", "dnsservers"}));
  EXPECT_EQ(commands()[3], test::powershell(test::kRedirectScript));

  // A second daemon writes its three lines, fails on the pipe and leaves the first one's alone.
  auto& second = start_daemon();
  EXPECT_EQ(second.wait(seconds(10)), 1);
  EXPECT_EQ(second.standard_error(), "Error: Address already in use (os error 98), kind: AddrInUse\n");
  // The process has ended, so its output is complete and can be read without polling.
  const std::string second_output = second.standard_output();
  EXPECT_NE(second_output.find("Starting Quorvantelis System Daemon"), std::string::npos);
  EXPECT_NE(second_output.find("Running as root/elevated: true"), std::string::npos);
  EXPECT_NE(second_output.find("Windows Named Pipe listening on"), std::string::npos);
  EXPECT_TRUE(pipe_answers());

  // Off and on again: the forwarder's port is free in between.
  EXPECT_EQ(request(R"({"cmd":"SET_DNS","enabled":false})")["message"], "DNS set to false");
  // The log is read right after the reply, so the daemon must have run the restore before it
  // answered.
  EXPECT_EQ(commands().back(), test::powershell(kRestoreScript));
  EXPECT_TRUE(test::can_bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 53)));
  EXPECT_EQ(request(R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");

  // Two signals in quick succession: the second cannot cut the restore short.
  daemon.signal(SIGINT);
  // The fake restore sleeps for 0.3 s, so a signal sent after 0.1 s is meant to arrive while it is
  // still running.
  std::this_thread::sleep_for(milliseconds(100));
  daemon.signal(SIGTERM);
  // wait() reports -1 for a process ended by a signal, so 0 shows that the daemon handled both
  // signals and left by itself.
  EXPECT_EQ(daemon.wait(seconds(30)), 0) << daemon.standard_output();
  EXPECT_NE(daemon.standard_output().find(" INFO quorvantelis_daemon: Shutting down Quorvantelis Windows Daemon...\n"),
            std::string::npos);
  EXPECT_EQ(commands().back(), test::powershell(kRestoreScript));
  EXPECT_FALSE(forwarder_answers(milliseconds(300)));
  EXPECT_FALSE(fs::exists(pipe_path));
}

TEST_F(DaemonProgramTest, WithoutElevationDnsIsRefused) {
  QV_RUN_IN_PRIVATE_NETNS();
  start_environment();
  auto& daemon = start_daemon({"--elevated", "false"});
  ASSERT_TRUE(tools::wait_until([&] { return pipe_answers(); })) << daemon.standard_error();
  EXPECT_TRUE(daemon.wait_for_output("Running as root/elevated: false\n")) << daemon.standard_output();
  EXPECT_EQ(request(R"({"cmd":"PING"})")["is_root"], false);
  const auto refused = request(R"({"cmd":"SET_DNS","enabled":true})");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["dns_active"], false);
  // The conflict check is the one command that ran: the refusal comes before the adapters are read
  // or changed.
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{test::powershell(test::kConflictScript)}));
  EXPECT_EQ(request(R"({"cmd":"STATUS"})")["dns_active"], false);
  EXPECT_FALSE(forwarder_answers(milliseconds(300)));
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(seconds(30)), 0);
  // Still one command after the shutdown, as there was no redirect to undo.
  EXPECT_EQ(commands().size(), 1u);
}

// Calls the real ip by its full path, past the logging script, so the test's own queries never
// appear in commands(). The marker for a failure keeps it apart from a success that prints
// nothing, such as listing a route that does not exist.
std::string ip_output(std::vector<std::string> args) {
  const auto done = platform::run_process("/usr/sbin/ip", args);
  return done && done->exit_code == 0 ? done->stdout_bytes : std::string("(failed)");
}
bool game_server_routed() {
  return ip_output({"route", "show", "203.0.113.9"}).find("dev Quorvantelis") != std::string::npos;
}
// The adapter is up with its address (the kernel has its subnet route).
bool adapter_ready() {
  return ip_output({"route", "show", "dev", "Quorvantelis"}).find("10.8.0.0/24") != std::string::npos;
}
bool adapter_gone() { return ip_output({"link", "show", "Quorvantelis"}) == "(failed)"; }
const std::vector<std::string> kGameRouteRemoval{"ip", "route", "del", "203.0.113.9/32", "dev", "Quorvantelis"};

TEST_F(DaemonProgramTest, TunnelOnAndOffOverTheAdapterAndTheShutdownPutsDnsBackFirst) {
  QV_RUN_IN_PRIVATE_NETNS();
  start_environment();
  tools::TestRelayPair relays;
  auto& daemon = start_daemon_with(relays);
  ASSERT_TRUE(tools::wait_until([&] { return pipe_answers(); })) << daemon.standard_error();
  const auto tunnel_up = [&] {
    return tools::wait_until([&] { return request(R"({"cmd":"STATUS"})").contains("multipath_stats"); });
  };
  // The first round switches the tunnel off again, to show that the adapter and route go away and
  // can come back. The second leaves it on for the shutdown to clean up.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(request(R"({"cmd":"SET_OPTIMIZATION","enabled":true})")["message"], "Optimization set to true");
    ASSERT_TRUE(tunnel_up()) << daemon.standard_output();
    // The tunnel publishes its client before it opens the adapter, and a route needs the adapter.
    ASSERT_TRUE(tools::wait_until(adapter_ready)) << daemon.standard_output();
    const auto status = request(R"({"cmd":"STATUS"})");
    EXPECT_EQ(status["optimization_active"], true);
    EXPECT_EQ(status["multipath_stats"]["route_a"], endpoint_text(relays.a().endpoint()));
    EXPECT_EQ(request(R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9"]})")["message"], "Routes synchronized");
    EXPECT_TRUE(game_server_routed()) << ip_output({"route", "show"}) << daemon.standard_output();
    if (round == 0) {
      EXPECT_EQ(request(R"({"cmd":"SET_OPTIMIZATION","enabled":false})")["message"], "Optimization set to false");
      // Checked at once, since the route must be gone when the reply arrives; the adapter may go a
      // little later, so that is polled.
      EXPECT_FALSE(game_server_routed());
      ASSERT_TRUE(tools::wait_until(adapter_gone)) << "the adapter outlives its tunnel";
      const auto off = request(R"({"cmd":"STATUS"})");
      EXPECT_EQ(off["optimization_active"], false);
      EXPECT_FALSE(off.contains("multipath_stats"));
    }
  }
  EXPECT_EQ(request(R"({"cmd":"SET_DNS","enabled":true})")["message"], "DNS set to true");

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(seconds(30)), 0) << daemon.standard_output();
  const auto calls = commands();
  const auto restore = std::find(calls.begin(), calls.end(), test::powershell(kRestoreScript));
  // Searched from the back because the first round removed the same route: the last removal is the
  // one made by the shutdown.
  const auto route_removed = std::find(calls.rbegin(), calls.rend(), kGameRouteRemoval);
  ASSERT_NE(restore, calls.end());
  ASSERT_NE(route_removed, calls.rend());
  // Turns the reverse iterator into a forward index. With ten calls and the removal last, rend() -
  // route_removed is 10, so the index is 9. The DNS restore must have the smaller index.
  EXPECT_LT(restore - calls.begin(), calls.rend() - route_removed - 1);
  EXPECT_FALSE(game_server_routed());
  EXPECT_EQ(ip_output({"link", "show", "Quorvantelis"}), "(failed)");
}

// The adapter deleted under the running daemon (as Windows does when the adapter is disabled): the tunnel
// ends and switches the optimisation off, and the next SET_OPTIMIZATION, which the desktop's game monitor
// sends when it sees it off, brings a new adapter up.
TEST_F(DaemonProgramTest, ADeletedAdapterEndsTheTunnelAndTheNextOneComesUp) {
  QV_RUN_IN_PRIVATE_NETNS();
  start_environment();
  tools::TestRelayPair relays;
  auto& daemon = start_daemon_with(relays);
  ASSERT_TRUE(tools::wait_until([&] { return pipe_answers(); })) << daemon.standard_error();
  // A failed ASSERT in here returns from the lambda only; the test is marked as failed but carries
  // on after the call.
  const auto switch_on_and_route = [&] {
    EXPECT_EQ(request(R"({"cmd":"SET_OPTIMIZATION","enabled":true})")["message"], "Optimization set to true");
    ASSERT_TRUE(tools::wait_until(adapter_ready)) << daemon.standard_output();
    EXPECT_EQ(request(R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9"]})")["message"], "Routes synchronized");
    EXPECT_TRUE(game_server_routed()) << ip_output({"route", "show"}) << daemon.standard_output();
  };
  switch_on_and_route();

  ASSERT_NE(ip_output({"link", "del", "Quorvantelis"}), "(failed)");
  // Polled because no request triggers this: the daemon finds out by itself that its adapter is
  // gone.
  ASSERT_TRUE(tools::wait_until([&] { return request(R"({"cmd":"STATUS"})")["optimization_active"] == false; }))
      << daemon.standard_output();
  const std::string output = daemon.standard_output();
  // Error 77 is EBADFD, which Linux returns when a tun descriptor is read after its interface was
  // deleted.
  EXPECT_NE(output.find(" WARN quorvantelis_daemon: The tunnel adapter is gone, so the tunnel ends: "
                        "FilterError(\"Wintun receive error: File descriptor in bad state (os error 77)\")"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Quorvantelis L3 Interceptor and Multipath tunnel stopped."), std::string::npos);
  EXPECT_FALSE(request(R"({"cmd":"STATUS"})").contains("multipath_stats"));
  const auto calls = commands();
  // The script logs a call before it runs ip, so the removal is found here even if the kernel
  // already dropped the route along with the adapter.
  EXPECT_NE(std::find(calls.begin(), calls.end(), kGameRouteRemoval), calls.end());

  switch_on_and_route();
  EXPECT_TRUE(request(R"({"cmd":"STATUS"})").contains("multipath_stats"));
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(seconds(30)), 0) << daemon.standard_output();
}

// One connection as plainly as a client can make it: connect, optionally one PING and its reply, close.
bool churn_once(const std::string& path, bool ping) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf always terminates the text and cuts a path that does not fit, in which case the
  // connect would not reach the daemon's socket.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (ok && ping) {
    const char line[] = "{\"cmd\":\"PING\"}\n";
    // The length leaves out the terminating zero: 15 of the array's 16 bytes are sent.
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return, where SIGPIPE
    // would end the whole test program.
    ok = ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof line - 1);
    char reply[256];
    ssize_t got = 0;
    // Reads until a chunk ends in a newline, which closes the one-line reply. Chunks overwrite
    // each other, so a reply may be longer than the buffer. An early close or an error leaves got
    // at zero or below, and the connection counts as failed.
    while (ok && (got = ::recv(fd, reply, sizeof reply, 0)) > 0 && reply[got - 1] != '\n') {}
    ok = ok && got > 0;
  }
  ::close(fd);
  return ok;
}

std::size_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // stoul skips the blanks after the colon and stops at the unit, so "VmRSS:   5120 kB" gives
      // 5120.
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

// Counts the entries of the process's fd folder, one per open descriptor. The iterator throws if
// the process no longer exists.
std::size_t descriptors_of(int pid) {
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST_F(DaemonProgramTest, MemoryAndDescriptorsStayFlatOverAHundredThousandConnections) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer keeps a history of every access; memory is checked in the other builds";
#endif
  QV_RUN_IN_PRIVATE_NETNS();
  start_environment();
  // Freed memory is reused at once, as without the address sanitizer, so growth would be a leak.
  auto& daemon = start_daemon({}, {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  ASSERT_TRUE(tools::wait_until([&] { return pipe_answers(); })) << daemon.standard_error();
  // Four threads share the connections, each taking every fourth index: 40,000 make 10,000 per
  // thread. As the step is even, workers 0 and 2 always send a PING, while 1 and 3 just connect
  // and close, so both kinds run side by side.
  auto churn = [&](int connections) {
    std::vector<std::thread> workers;
    std::atomic<int> failed{0};
    for (int worker = 0; worker < 4; ++worker) {
      workers.emplace_back([&, worker] {
        for (int i = worker; i < connections; i += 4) {
          failed += churn_once(pipe_path, i % 2 == 0) ? 0 : 1;
        }
      });
    }
    for (auto& thread : workers) {
      thread.join();
    }
    return failed.load();
  };
  ASSERT_EQ(churn(40'000), 0);  // the allocator's caches fill up first
  // Gives the daemon time to close its side of the last connections; descriptors still open now
  // would raise the baseline and hide a leak.
  std::this_thread::sleep_for(milliseconds(200));
  const std::size_t rss_before = resident_kib(daemon.pid());
  const std::size_t fds_before = descriptors_of(daemon.pid());
  ASSERT_EQ(churn(60'000), 0);
  // The clients finish before the daemon has closed its ends, so the count is polled until it is
  // back at the baseline.
  EXPECT_TRUE(tools::wait_until([&] { return descriptors_of(daemon.pid()) <= fds_before; }))
      << descriptors_of(daemon.pid()) << " descriptors, " << fds_before << " before";
  std::printf("daemon resident memory: %zu KiB after 40k connections, %zu KiB after 100k\n", rss_before,
              resident_kib(daemon.pid()));
  // The allowance is 2048 KiB over 60,000 connections, about 35 bytes for each, so even a small
  // block leaked per connection would exceed it.
  EXPECT_LT(resident_kib(daemon.pid()), rss_before + 2048) << rss_before << " KiB before";
  EXPECT_TRUE(pipe_answers());
}

}  // namespace
}  // namespace qv::daemon

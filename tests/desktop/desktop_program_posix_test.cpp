// The desktop program's test build as a real process: a second instance, a bind that fails for another
// reason, and "Sair" by signal.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/http_test_client.hpp"
#include "platform/process_launcher.hpp"
#include "platform/program_folder.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes from the test's own folder to the build tree's tools folder. The own folder must be known,
// since the result is dereferenced unchecked.
std::string desktop_program() {
  return (*platform::own_program_folder() / ".." / ".." / "tools" / "qv-desktop_dev").string();
}

// An exit code of -1 means that the run gave none, for example because it could not be started;
// tests therefore compare with exact codes.
struct ProgramRun {
  int exit_code = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

// Runs `command` through sh with the program's environment set for a test: its own folders, no display.
ProgramRun run_shell(const std::string& command) {
  const auto started = std::chrono::steady_clock::now();
  // Joins the error stream to the output, so one search covers both. The time limit keeps a
  // program that fails to end from blocking the tests.
  const auto result = platform::run_process("sh", std::vector<std::string>{"-c", command + " 2>&1"},
                                            {.timeout = std::chrono::milliseconds(30'000)});
  ProgramRun run;
  run.took = std::chrono::steady_clock::now() - started;
  if (result) {
    run.exit_code = result->exit_code.value_or(-1);
    run.output = result->stdout_bytes;
  }
  return run;
}

class DesktopProgram : public ::testing::Test {
 protected:
  // Builds the program's command line with configuration and socket inside the test's folder. The
  // text reaches sh unquoted, and one test wraps it in single quotes, so the folder's path must
  // hold no spaces or quotes.
  std::string command(std::uint16_t port) const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY NO_COLOR=1 XDG_CONFIG_HOME=" + (folder / "config").string() +
           " QV_PROBE_HOST=127.0.0.1 " + desktop_program() + " --port " + std::to_string(port) + " --pipe " +
           (folder / "daemon.sock").string() + " --reference 127.0.0.1 --gateway 127.0.0.1 --no-daemon-start";
  }
  testing::TempFolder folder;
  asio::io_context io;
};

TEST_F(DesktopProgram, SecondInstanceOpensTheFirstOnesPageAndEnds) {
  // Port 0 lets the system choose a free port. The listener lives until the test ends, so the port
  // stays taken during the whole run.
  auto held = platform::bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(held.has_value());
  const std::uint16_t port = held->local_endpoint().port();
  const ProgramRun run = run_shell(command(port));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // A taken port is not given up at once: the run lasts at least 1.5 s, whereas the other bind
  // error below must end sooner than that.
  EXPECT_GE(run.took, 1500ms);
  EXPECT_NE(run.output.find("INFO quorvantelis_desktop: Quorvantelis já está em execução (porta " +
                            std::to_string(port) + " ocupada). Abrindo janela no ambiente gráfico..."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Open the interface in a browser: http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  // The second instance must neither serve nor write the games file, which belongs to the first.
  EXPECT_EQ(run.output.find("listening on"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "config" / "Quorvantelis" / "games.json"));
}

// In a network namespace whose loopback has lost its address, 127.0.0.1 is no local address: the bind
// fails at once for a reason other than "address in use".
TEST_F(DesktopProgram, OtherBindErrorEndsWithExitCodeOneAndNoWindow) {
  // Root can make a network namespace directly; another user needs -r, which maps it to root in a
  // new user namespace so that the ip commands are permitted.
  const char* unshare = ::geteuid() == 0 ? "unshare -n " : "unshare -rn ";
  if (run_shell(std::string(unshare) + "true").exit_code != 0)
    GTEST_SKIP() << "no network namespace can be made here (not root, user namespaces off)";
  // The steps are chained, so the program starts only once the address is gone, and exec makes its
  // exit code the one returned. A fixed port will do, as the namespace has its own.
  const ProgramRun run =
      run_shell(std::string(unshare) + "sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec " +
                command(4545) + "'");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_LT(run.took, 1500ms);
  EXPECT_NE(run.output.find("Error: "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Opening interface"), std::string::npos);
  EXPECT_EQ(run.output.find("Open the interface in a browser"), std::string::npos);
}

TEST_F(DesktopProgram, ServesThePageAndQuitsWithExitCodeZeroOnTerm) {
  auto probe = platform::bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(probe.has_value());
  const std::uint16_t port = probe->local_endpoint().port();
  probe->close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + command(port) + " > " + (folder / "log").string() + " 2>&1").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool serving = tools::wait_until([&] {
    std::error_code error;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    return !error;
  });
  EXPECT_TRUE(serving);
  if (serving) {
    EXPECT_EQ(test::http_exchange(port, "GET /manifest.json HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(folder / "log");
}

}  // namespace
}  // namespace qv::desktop

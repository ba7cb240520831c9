#include "desktop/desktop_main.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/detached_thread.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "common/result.hpp"
#include "desktop/browser_launcher.hpp"
#include "desktop/daemon_start.hpp"
#include "desktop/destination_sampling.hpp"
#include "desktop/game_monitor.hpp"
#include "desktop/interface_server.hpp"
#include "desktop/latency_probes.hpp"
#include "desktop/port_claim.hpp"
#include "desktop/probe_jobs.hpp"
#include "desktop/tray.hpp"
#include "platform/environment.hpp"
#include "platform/library_search.hpp"
#include "platform/tray.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
// Also the longest time, roughly, that a cleared is_running goes unnoticed by the wait loop.
constexpr auto kWaitPeriod = 500ms;

// The tasks of the program, kept by the runtime until it is shut down.
struct Runtime {
  // Members are destroyed in reverse, so this struct's pool reference goes before io; tasks still
  // held by io that share the pool keep it alive until they are dropped.
  asio::io_context io;
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>(4);
};

// The probes of the probe loop and of the game monitor, on the runtime's blocking pool.
std::shared_ptr<ProbeJobs> make_probe_jobs(Runtime& runtime, const DesktopConfig& config) {
  ProbeSeams seams;
  if (config.route_table) {
    // The table text is copied into the closure, so the prober does not depend on the config's
    // lifetime.
    seams.read_route_table = [table = *config.route_table]() -> std::optional<std::string> { return table; };
  }
  return std::make_shared<PoolProbeJobs>(runtime.pool, std::make_shared<LatencyProber>(std::move(seams)),
                                         config.reference_address);
}

std::shared_ptr<LatencyMetrics> make_metrics(Runtime& runtime, const std::shared_ptr<ProbeJobs>& jobs,
                                             const DesktopConfig& config) {
  ProbeLoopContext loop{runtime.io.get_executor(), jobs};
  loop.gateway_fallback = config.gateway_fallback;
  return LatencyMetrics::create(std::move(loop));
}

// Both references must stay valid while the coroutine exists; desktop_main destroys the runtime
// before it returns.
asio::awaitable<Result<void, std::string>> async_main(Runtime& runtime, const DesktopConfig& config) {
  log::init_from_env();
  if (config.start_daemon)
    ensure_daemon_running(system_daemon_start(config.pipe_name));

  const std::string listening = fmt::format("127.0.0.1:{}", config.port);
  const asio::ip::tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), config.port);
  auto claimed = co_await claim_interface_port(address);
  if (!claimed)
    co_return qv::err(os_error_text(claimed.error()));
  // Three outcomes: an error ends the program with its text, an empty value means the port is
  // occupied, and otherwise the value is passed on to the server below.
  if (!claimed->has_value()) {
    QV_INFO(kDesktopLogTarget,
            "Quorvantelis já está em execução (porta {} ocupada). Abrindo janela no ambiente gráfico...", config.port);
    launch_spa_window("http://" + listening);
    // Counts as success, so this second start exits with 0.
    co_return Result<void, std::string>();
  }
  QV_INFO(kDesktopLogTarget, "Quorvantelis Desktop UI listening on http://{}", listening);

  // Shared ownership, because the monitor, the server and the detached tray thread all hold the
  // flag and may outlast this coroutine.
  auto is_running = std::make_shared<std::atomic<bool>>(true);
  auto registry = GameScanner::load();
  const auto probes = make_probe_jobs(runtime, config);
  auto metrics = make_metrics(runtime, probes, config);
  auto ipc = std::make_shared<const IpcClient>(config.pipe_name);
  auto detection_enabled = std::make_shared<std::atomic<bool>>(true);

  const EnvironmentLookup environment =
      config.environment ? config.environment : EnvironmentLookup(platform::environment_variable);
  const StartupSwitches switches = read_startup_switches(environment);
  if (switches.probing)
    metrics->start_probing(switches.probe_host);
  else
    QV_INFO(kDesktopLogTarget, "Automatic VPS RTT probing disabled on startup (set QV_ENABLE_PROBING=1 to enable).");
  if (switches.discovery)
    async::spawn(runtime.io.get_executor(), run_games_discovery(registry, config.discovery));
  else
    QV_INFO(kDesktopLogTarget,
            "Dynamic DNS-TXT game discovery disabled on startup (set QV_ENABLE_DNS_DISCOVERY=1 to enable).");

  MonitorEnvironment monitor{runtime.pool, system_netstat(), probes};
  async::spawn(runtime.io.get_executor(),
               run_game_monitor(is_running, detection_enabled, ipc, metrics, registry, std::move(monitor)));

  ApiHandles handles{metrics, detection_enabled, registry, ipc,
                     std::make_shared<const std::string>(switches.probe_host)};
  // Detached: nothing waits for the server; it ends with the runtime.
  async::spawn(runtime.io.get_executor(), run_http_server(std::move(**claimed), is_running, std::move(handles)));

  const std::string interface_address = "http://" + listening;
  QV_INFO(kDesktopLogTarget, "Opening interface: {}", interface_address);
  // The captures are copies, since nothing joins this thread.
  spawn_detached_thread([interface_address, is_running] { run_tray(interface_address, is_running); });
  // Blocks this runtime thread until the launch is done; the other runtime threads can serve the
  // page meanwhile.
  launch_spa_window(interface_address);

  QV_INFO(kDesktopLogTarget, "Entering Windows main wait loop, is_running={}", is_running->load());
  asio::steady_timer wait(runtime.io.get_executor());
  while (is_running->load()) {
    wait.expires_after(kWaitPeriod);
    // Waiting on a timer gives the thread back to the runtime between checks, where a sleep would
    // hold it.
    co_await wait.async_wait(asio::use_awaitable);
  }
  QV_INFO(kDesktopLogTarget, "Exited Windows main wait loop, is_running={}", is_running->load());
  is_running->store(false);
  co_return Result<void, std::string>();
}

}  // namespace

int desktop_main(const DesktopConfig& config) {
  platform::restrict_library_search();  // before anything can load a library
  // Before any thread exists, so that every thread inherits the mask and the tray's wait takes them.
  platform::reserve_tray_signals();
  auto runtime = std::make_unique<Runtime>();
  auto guard = asio::make_work_guard(runtime->io);
  std::vector<std::thread> workers;
  try {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      workers.emplace_back([&io = runtime->io] { io.run(); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", os_error_text(error.code()).c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  Result<void, std::string> outcome;
  asio::co_spawn(runtime->io, async_main(*runtime, config),
                 [&](std::exception_ptr failure, Result<void, std::string> result) {
                   outcome = std::move(result);
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) { outcome = qv::err(std::string(error.what())); }
                   }
                   runtime->io.stop();
                 });
  // The main thread serves the runtime too until start-up and the wait loop are over; then the runtime
  // shuts down, dropping every task still running.
  runtime->io.run();
  guard.reset();
  for (std::thread& worker : workers)
    worker.join();
  runtime.reset();
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qv::desktop

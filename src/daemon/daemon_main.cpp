#include "daemon/daemon_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "daemon/daemon_runtime.hpp"
#include "daemon/dns_requests.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/pipe_accept_loop.hpp"
#include "daemon/request_handler.hpp"
#include "daemon/tunnel_settings.hpp"
#include "platform/elevation.hpp"
#include "platform/os_error.hpp"
#include "platform/os_error_kind.hpp"
#include "platform/process_id.hpp"

namespace qv::daemon {
namespace {

// Error categories compare by identity, so asio's own system category has to be tested beside the
// two standard ones.
bool is_system_error(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category() ||
         error.category() == asio::error::get_system_category();
}

// The process ends here: no static destructor runs, so nothing is torn down under tasks still running.
[[noreturn]] void end_process(int code) {
  // std::_Exit does not flush stdio buffers, so whatever is still buffered has to go out first.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

std::string describe_startup_error(const std::error_code& error) {
  if (!is_system_error(error)) {
    return error.message();
  }
  return fmt::format("{}, kind: {}", os_error_text(error), platform::os_error_kind(error));
}

// The connection is a by-value parameter and so lives in the coroutine frame, which keeps the
// stream reference valid for the whole session.
asio::awaitable<void> ipc_connection_task(platform::ConnectedPipe connection, std::shared_ptr<DaemonState> state) {
  co_await handle_ipc_session(connection.stream(), std::move(state));
}  // the connection closes here and the client reads end-of-file

asio::awaitable<void> handle_ipc_session(platform::PipeStream& stream, std::shared_ptr<DaemonState> state) {
  // Named first: g++ 12 destroys a lambda that captures by value twice when it is made inside co_await.
  auto handler = [state](ParsedRequest request) { return handle_ipc_request(state, std::move(request)); };
  co_await serve_request_lines(stream, std::move(handler));
}

asio::awaitable<ShutdownHold> restore_pc_for_exit(std::shared_ptr<DaemonState> state) {
  ShutdownHold hold;
  hold.dns_operation = co_await state->dns_operation.lock();
  (void)co_await restore_system_dns_locked(state);  // what it could not put back it has logged
  hold.optimization_operation = co_await state->optimization_operation.lock();
  co_await disable_optimization(state);
  co_return hold;
}

asio::awaitable<void> wait_for_shutdown_signal(platform::ConsoleSignals& signals) { co_await signals.wait(); }

asio::awaitable<void> shutdown_on_console_signal(std::shared_ptr<DaemonState> state,
                                                 std::shared_ptr<platform::ConsoleSignals> signals,
                                                 std::shared_ptr<platform::LocalPipeServer> server) {
  co_await wait_for_shutdown_signal(*signals);
  // The listeners stay: a second event is swallowed instead of ending the process mid-restore.
  QV_INFO(kDaemonTarget, "Shutting down Quorvantelis Windows Daemon...");
  // Has to stay a named local: a discarded result would release both locks here, before the
  // process has ended.
  const ShutdownHold hold = co_await restore_pc_for_exit(state);
  server->release_name();
  end_process(0);
}

asio::awaitable<std::error_code> run_daemon(DaemonConfig config, async::BlockingPool& blocking) {
  log::init_from_env();
  QV_INFO(kDaemonTarget, "Starting Quorvantelis System Daemon (PID: {})", platform::current_process_id());
  // Filled in here because the log line below calls it, before DaemonState::create supplies its
  // own default.
  if (!config.state.elevation_test) {
    config.state.elevation_test = platform::process_is_elevated;
  }
  QV_INFO(kDaemonTarget, "Running as root/elevated: {}", config.state.elevation_test());
  const auto executor = co_await asio::this_coro::executor;
  // The state and the spawned tasks get the io_context's own executor, not the one of this
  // coroutine, as DaemonState::create requires.
  const auto io = async::base_executor(executor);
  auto state = DaemonState::create(io, blocking, std::move(config.state));

  QV_INFO(kDaemonTarget, "Windows Named Pipe listening on {}", quoted_path(config.pipe_name));
  auto server = std::make_shared<platform::LocalPipeServer>(io, config.pipe_name);
  // Opened before any task is spawned, so a failure can simply be returned to daemon_main.
  auto first = server->create_pipe_instance(true);
  if (!first) {
    co_return first.error();
  }
  auto signals = platform::ConsoleSignals::create(io);
  if (!signals) {
    co_return signals.error();  // the first instance closes on the way out
  }
  // Spawned ahead of the accept loop, which does not return. The task shares ownership of the
  // signals and the server, so they live as long as it needs them.
  async::spawn(
      io, shutdown_on_console_signal(state, std::shared_ptr<platform::ConsoleSignals>(std::move(*signals)), server));
  // A separate task per client lets the accept loop go on while earlier sessions are still being
  // served.
  SpawnConnection spawn_connection = [io, state](platform::ConnectedPipe connection) {
    async::spawn(io, ipc_connection_task(std::move(connection), state));
  };
  co_await accept_pipe_clients(*server, std::move(*first), std::move(spawn_connection));
  co_return std::error_code();  // not reached: the accept loop never ends
}

int daemon_main(DaemonConfig config) {
  std::unique_ptr<DaemonRuntime> runtime;
  try {
    runtime = std::make_unique<DaemonRuntime>(config.worker_threads, config.blocking_threads);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", failure.what());
    end_process(101);
  }
  config.state.smartdns.receive_loops = runtime->workers();
  config.state.data_path = runtime->data_path();
  std::error_code error;
  try {
    error = asio::co_spawn(runtime->executor(), run_daemon(std::move(config), runtime->blocking()), asio::use_future)
                .get();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Error: %s\n", failure.what());
    end_process(1);
  }
  std::fprintf(stderr, "Error: %s\n", describe_startup_error(error).c_str());
  end_process(1);
}

}  // namespace qv::daemon

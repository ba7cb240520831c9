#pragma once
// The frame of quorvantelis-daemon: the runtime, the start-up body that opens the pipe and keeps accepting
// clients, and the shutdown that puts the PC back when a console control event arrives.

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/async/async_mutex.hpp"
#include "common/async/blocking_pool.hpp"
#include "daemon/daemon_state.hpp"
#include "platform/console_signals.hpp"
#include "platform/local_pipe_name.hpp"
#include "platform/local_pipe_server.hpp"

namespace qv::daemon {

// Everything outside the process: the program passes the product's defaults, the test build loopback values.
struct DaemonConfig {
  std::string pipe_name = std::string(platform::kDaemonPipeName);
  DaemonStateOptions state;
  std::size_t worker_threads = 0;    // 0: one per logical processor
  std::size_t blocking_threads = 8;  // outside programs and the capture sampler
};

// The process's exit code: 1 after "Error: ..." on standard error when start-up fails, 101 when the runtime
// cannot be built. After a console control event the process ends inside the shutdown with 0.
int daemon_main(DaemonConfig config);

// Completes only with the error that ended start-up; its accept loop never ends.
asio::awaitable<std::error_code> run_daemon(DaemonConfig config, async::BlockingPool& blocking);

// "<system text> (os error N), kind: <kind>" for a system error; the error's own text otherwise.
std::string describe_startup_error(const std::error_code& error);

// What the shutdown keeps until the process ends, so no request can redirect DNS or start a tunnel once
// the PC has been put back; other requests are still served.
struct ShutdownHold {
  async::AsyncMutex<std::monostate>::Guard dns_operation;
  async::AsyncMutex<std::monostate>::Guard optimization_operation;
};

// The two steps of the shutdown: the DNS restore, then the switch-off.
asio::awaitable<ShutdownHold> restore_pc_for_exit(std::shared_ptr<DaemonState> state);

asio::awaitable<void> wait_for_shutdown_signal(platform::ConsoleSignals& signals);

// Never returns: ends the process with exit code 0 once the PC is put back.
asio::awaitable<void> shutdown_on_console_signal(std::shared_ptr<DaemonState> state,
                                                 std::shared_ptr<platform::ConsoleSignals> signals,
                                                 std::shared_ptr<platform::LocalPipeServer> server);

// The connection task of one client.
asio::awaitable<void> ipc_connection_task(platform::ConnectedPipe connection, std::shared_ptr<DaemonState> state);

// The request loop of one connection, each line answered by the request handler over `state`. Reads and
// writes strictly take turns, so the one stream needs no read and write halves.
asio::awaitable<void> handle_ipc_session(platform::PipeStream& stream, std::shared_ptr<DaemonState> state);

}  // namespace qv::daemon

#include "daemon/tunnel_task.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client/discovery.hpp"
#include "client/keepalive.hpp"
#include "client/relay_handshake.hpp"
#include "client/return_path.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "daemon/direct_probe.hpp"
#include "daemon/data_path.hpp"
#include "daemon/interceptor_pump.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/relay_routes.hpp"
#include "daemon/relay_watchdog.hpp"
#include "proto/handshake.hpp"

namespace qv::daemon {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Routes from the environment win without a DNS query. Discovery that yields nothing gives both
// built-in routes, one node is paired with the built-in Route B, and of a longer list only the
// first two count: with three nodes the result is nodes 0 and 1.
asio::awaitable<RelayRoutes> choose_relays(const TunnelSettings& settings) {
  if (auto routes = relay_routes_from_environment(settings.read_env, settings.builtin_route_b)) {
    co_return *routes;
  }
  const auto nodes = co_await client::discover_relay_nodes(settings.discovery_name, settings.discovery);
  if (!nodes) {
    QV_INFO(kDaemonTarget, "Using default dual-server relay routes: Route A = {}, Route B = {}",
            endpoint_text(settings.builtin_route_a), endpoint_text(settings.builtin_route_b));
    co_return RelayRoutes{settings.builtin_route_a, settings.builtin_route_b};
  }
  if (nodes->size() >= 2) {
    QV_INFO(kDaemonTarget, "Discovered dynamic relay nodes from DNS TXT: Route A = {}, Route B = {}",
            endpoint_text((*nodes)[0]), endpoint_text((*nodes)[1]));
    co_return RelayRoutes{(*nodes)[0], (*nodes)[1]};
  }
  // Reading element 0 relies on a discovery result that is present holding at least one node.
  QV_INFO(kDaemonTarget, "Discovered 1 dynamic relay node from DNS TXT: Route A = {}. Using default Route B = {}",
          endpoint_text((*nodes)[0]), endpoint_text(settings.builtin_route_b));
  co_return RelayRoutes{(*nodes)[0], settings.builtin_route_b};
}

// DNS is asked only when the environment has no key. An empty result makes run_tunnel refuse to go
// on.
asio::awaitable<std::optional<proto::Key>> find_relay_key(const TunnelSettings& settings) {
  if (auto key = relay_key_from_environment(settings.read_env)) {
    co_return key;
  }
  co_return co_await client::discover_relay_key(settings.discovery_name, settings.discovery);
}

// The first handshake, before the return path exists: path tasks feed the replies and are gone (aborted
// and joined) before anything else reads the route sockets.
asio::awaitable<void> first_handshake(const asio::any_io_executor& executor,
                                      const std::shared_ptr<client::MultipathClient>& client, const proto::Key& key) {
  QV_INFO(kDaemonTarget, "Executing Noise IK 1-RTT handshake with relay cluster...");
  auto replies = async::make_channel<client::HandshakeReply>(executor);
  // The block after this call destroys the local sender, so this coroutine does not itself keep
  // the channel open while it waits for replies.
  std::array<async::Task, 2> paths = client::spawn_path_tasks(executor, replies.sender, client);
  { auto dropped = std::move(replies.sender); }
  const auto handshake = co_await client::handshake_relays(client, key, replies.receiver, false);
  // Both tasks are aborted before either is joined, so the second does not go on reading while the
  // first winds down.
  for (const async::Task& path : paths) {
    path.abort();
  }
  for (const async::Task& path : paths) {
    co_await path.join();
  }
  // The outcome is only logged, not returned: run_tunnel carries on with its start-up after a
  // failed handshake, and later hands the same relay key to the keepalive loop.
  if (handshake) {
    QV_INFO(kDaemonTarget, "Noise IK handshake succeeded! Ephemeral dynamic session key negotiated.");
  } else {
    QV_WARN(kDaemonTarget, "Noise IK handshake failed: {}. Retrying in the background.", handshake.error());
  }
}

// Empties client_slot when it still holds this tunnel's own client; a newer tunnel's stays.
asio::awaitable<void> unpublish(DaemonState& state, const std::shared_ptr<client::MultipathClient>& client) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // client is torn down once the slot is free again.
  std::optional<std::shared_ptr<client::MultipathClient>> taken;
  auto slot = co_await state.client_slot->lock();
  if (*slot && **slot == client) {
    taken.swap(*slot);
  }
}

// The previous tunnel's interceptor holds the adapter until its last reference goes; opening it again
// before then fails (a second TUNSETIFF gives EBUSY). Called with adapter_opening held, so an open that is
// still under way is waited for too.
asio::awaitable<void> wait_for_adapter_release(DaemonState& state) {
  // Reaching the deadline is not reported. The caller then tries to open the adapter anyway and
  // handles the failure there.
  const auto deadline = std::chrono::steady_clock::now() + state.tunnel.adapter_release_wait;
  asio::steady_timer timer(state.executor);
  // A weak reference that was never set counts as expired, so the first tunnel passes without
  // waiting.
  while (!state.interceptor_in_use.with([](const auto& previous) { return previous.expired(); }) &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// With `one_thread` the data path's own thread runs the whole data path (data_path.hpp): there no reactor
// is left waiting on the route sockets, which would wake for every datagram. Without, the pump reads on a
// pool thread and the return path has loops of its own.
asio::awaitable<void> run_pump(DaemonState& state, PumpInputs inputs,
                               std::shared_ptr<platform::ReadinessWait> one_thread) {
  if (one_thread) {
    auto job = [inputs = std::move(inputs), one_thread = std::move(one_thread)]() mutable {
      run_data_path(std::move(inputs), *one_thread);
    };
    co_await async::run_blocking_on(state.data_path, job);
  } else {
    auto job = [inputs = std::move(inputs)]() mutable { run_interceptor_pump(std::move(inputs)); };
    co_await state.blocking.run_blocking(job);
  }
}

void log_stopped() { QV_INFO(kDaemonTarget, "Quorvantelis L3 Interceptor and Multipath tunnel stopped."); }

}  // namespace

std::uint64_t launch_tunnel(const std::shared_ptr<DaemonState>& state, async::StopReceiver stop) {
  const std::uint64_t generation = state->generation.fetch_add(1) + 1;
  async::spawn(state->executor, tunnel_task(state, std::move(stop), generation));
  return generation;
}

asio::awaitable<void> tunnel_task(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                  std::uint64_t generation) {
  co_await run_tunnel(std::move(state), std::move(stop), generation);
}

asio::awaitable<void> run_tunnel(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                 std::uint64_t generation) {
  const TunnelSettings& settings = state->tunnel;
  const asio::any_io_executor& executor = state->executor;
  QV_INFO(kDaemonTarget, "Starting Quorvantelis L3 Interceptor and Multipath tunnel...");

  const RelayRoutes relays = co_await choose_relays(settings);
  QV_INFO(kDaemonTarget, "Multipath routes configured: Route A = {}, Route B = {}", endpoint_text(relays.a),
          endpoint_text(relays.b));

  client::MultipathOptions options;
  options.route_a = relays.a;
  options.route_b = relays.b;
  options.session_id = tunnel_session_id(settings.clock->system_now_us());
  options.initial_key = proto::generate_static_keypair().secret;
  options.mode = client::redundancy_mode_from_text(settings.read_env("QUORVANTELIS_REDUNDANCY"));
  options.clock = settings.clock;
  // The route sockets live on the data path's own thread: a reply is opened and injected where it was read.
  auto created = client::MultipathClient::create(state->data_path, std::move(options));
  if (!created) {
    QV_ERROR(kDaemonTarget, "Failed to initialize MultipathClient: {}", created.error());
    co_await switch_off_after_early_end(state, stop, generation);
    co_return;
  }
  const std::shared_ptr<client::MultipathClient> client = std::move(*created);

  const auto relay_key = co_await find_relay_key(settings);
  if (!relay_key) {
    QV_ERROR(kDaemonTarget,
             "No relay public key (RELAY_PUBLIC_KEY or the key= field of the {} TXT record): refusing to run the "
             "tunnel without an authenticated session.",
             settings.discovery_name);
    co_await switch_off_after_early_end(state, stop, generation);
    co_return;
  }

  co_await first_handshake(executor, client, *relay_key);
  if (stop.stopped()) {
    log_stopped();
    co_return;
  }
  {
    auto slot = co_await state->client_slot->lock();
    *slot = client;
  }
  if (stop.stopped()) {
    co_await unpublish(*state, client);
    log_stopped();
    co_return;
  }

  std::optional<Result<std::shared_ptr<client::Interceptor>, client::InterceptorError>> made;
  {
    auto opening = co_await state->adapter_opening.lock();
    co_await wait_for_adapter_release(*state);
    if (!stop.stopped()) {
      // Opening the adapter runs netsh (ip on Linux) and waits for it: not on a worker.
      auto open_adapter = [&settings] { return settings.make_interceptor(kAdapterName, adapter_address()); };
      made = co_await state->blocking.run_blocking(open_adapter);
      if (*made) {
        state->interceptor_in_use.with([&](auto& in_use) { in_use = **made; });
      }
    }
  }
  if (made && !*made) {
    QV_ERROR(kDaemonTarget, "Failed to create WindowsWintunInterceptor: {}", made->error());
    co_await unpublish(*state, client);
    co_await switch_off_after_early_end(state, stop, generation);
    co_return;
  }
  // Stopped while it waited or opened: the adapter, if opened, goes with this frame, for the next tunnel.
  if (stop.stopped()) {
    co_await unpublish(*state, client);
    log_stopped();
    co_return;
  }
  const std::shared_ptr<client::Interceptor> interceptor = std::move(**made);
  made.reset();
  // The watchdog starts with the adapter: before, a bypass would have no routes to act on, and an adapter
  // that then fails would leave it behind.
  async::spawn(executor, relay_watchdog_loop(state, generation));

  const auto running = std::make_shared<std::atomic<bool>>(true);
  PumpInputs inputs{running, interceptor, state->last_destination, client};
  std::shared_ptr<platform::ReadinessWait> one_thread =
      state->data_path_has_own_thread ? data_path_wait(inputs) : nullptr;
  std::optional<async::Task> return_path;
  if (!one_thread) {
    return_path = async::spawn(executor, client::return_path_loop(running, client, interceptor));
  }
  const async::Task pump = async::spawn(executor, run_pump(*state, std::move(inputs), std::move(one_thread)));
  const async::Task keepalive = async::spawn(
      executor, client::keepalive_loop(client, *relay_key, settings.heartbeat_interval, settings.silence_limit));
  const async::Task probe = async::spawn(executor, direct_probe_loop(direct_probe_for(*state)));

  // The pump ends by itself only when the adapter is gone.
  co_await (stop.wait() || pump.join());
  const bool adapter_lost = !stop.stopped();

  running->store(false);
  probe.abort();
  interceptor->shutdown();
  if (return_path) {
    return_path->abort();
  }
  keepalive.abort();
  co_await pump.join();
  // Nothing of the tunnel may write the record once it is cleared: not the pump's last read, not a probe.
  for (const async::Task* aborted : {&probe, &keepalive}) {
    co_await aborted->join();
  }
  if (return_path) {
    co_await return_path->join();
  }
  clear_last_destination(*state->last_destination);
  co_await unpublish(*state, client);
  log_stopped();
  if (adapter_lost) {
    // Switched off, so the desktop's game monitor asks for a new tunnel with a new adapter.
    co_await switch_off_after_early_end(state, std::move(stop), generation);
  }
}

}  // namespace qv::daemon

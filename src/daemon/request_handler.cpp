/*
 * Carries out one parsed command and wraps its result in a reply. handle_ipc_request passes the
 * command to carry_out, which picks a helper by the variant's index; each helper returns an
 * Outcome, to which the current daemon flags are added at the end. Helpers that change shared
 * state do so under that state's async lock, so a request may wait for another one.
 */
#include "daemon/request_handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "daemon/dns_requests.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/port_sampling.hpp"
#include "daemon/route_sync.hpp"
#include "daemon/tunnel_settings.hpp"
#include "daemon/tunnel_task.hpp"

namespace qv::daemon {
namespace {

// What a command contributes to the reply. The defaults describe success with neither message nor
// statistics.
struct Outcome {
  std::string status = kStatusOk;
  std::optional<std::string> message;
  std::optional<MultipathStats> stats;
};

Outcome ok(std::string message) { return Outcome{kStatusOk, std::move(message), std::nullopt}; }

// Without a published client the outcome is still ok, just without `stats`. The slot stays locked
// while the figures are read, so the client cannot be taken out of it meanwhile.
asio::awaitable<Outcome> status(const DaemonState& state) {
  auto slot = co_await state.client_slot->lock();
  Outcome outcome;
  if (const auto& client = *slot) {
    outcome.stats = MultipathStats::from((*client)->stats_snapshot(), (*client)->route_a(), (*client)->route_b(),
                                         state.last_destination->direct_rtt_us.load(), state.bypass_active.load());
  }
  co_return outcome;
}

// Every SET_OPTIMIZATION holds the optimisation operation, which the shutdown keeps once it has switched
// the optimisation off, so no tunnel can start after that.
asio::awaitable<Outcome> set_optimization(std::shared_ptr<DaemonState> state, bool enabled) {
  auto operation = co_await state->optimization_operation.lock();
  if (!enabled) {
    // Must run before this function takes tunnel_stop, because the switch-off locks it itself.
    co_await disable_optimization(state);
    co_return ok("Optimization set to false");
  }
  QV_INFO(kDaemonTarget, "Enabling VOD network-level optimization");
  // The flag changes only under tunnel_stop, as in the switch-off, so a switch-off running meanwhile sees
  // either no tunnel and the flag off, or this tunnel's sender to fire.
  auto stop = co_await state->tunnel_stop.lock();
  bool was_on = false;
  // Only the request that turns the flag from false to true starts a tunnel. A repeated enable
  // fails the exchange, leaves the running tunnel and its sender alone, and still answers ok.
  if (state->optimization_active.compare_exchange_strong(was_on, true)) {
    auto signal = async::make_stop_signal(state->executor);
    if (*stop) {
      (*stop)->fire();  // a tunnel that is still running stops
    }
    // The new sender goes into the guarded slot, where a later switch-off finds it; the matching
    // receiver goes to the tunnel.
    stop->emplace(std::move(signal.sender));
    launch_tunnel(state, std::move(signal.receiver));
  }
  co_return ok("Optimization set to true");
}

// While the optimisation is off the list is dropped, yet the reply is the same. While it is on,
// the new list replaces the old one rather than adding to it, and the set folds duplicates: 80,
// 80, 443 is kept as 80, 443.
asio::awaitable<Outcome> sync_game_ports(DaemonState& state, const std::vector<std::uint16_t>& ports) {
  if (state.optimization_active.load()) {
    auto kept = co_await state.game_ports.lock();
    *kept = std::set<std::uint16_t>(ports.begin(), ports.end());
  }
  co_return ok("Game ports synchronized");
}

asio::awaitable<Outcome> sample(std::shared_ptr<DaemonState> state, std::vector<std::uint16_t> ports) {
  const auto addresses = co_await sample_ports(std::move(state), std::move(ports));
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) {
    texts.push_back(address.to_string());
  }
  // Addresses travel as comma-separated text in the message. No addresses give an empty message,
  // not an absent one.
  std::string joined = fmt::format("{}", fmt::join(texts, ","));
  co_return ok(std::move(joined));
}

// The case numbers are positions in the IpcCommand variant, so reordering its alternatives means
// renumbering here; std::get throws if the two disagree. `command` is a reference into the
// caller's coroutine frame, which stays alive while this is awaited, so its vectors can be moved
// out.
asio::awaitable<Outcome> carry_out(std::shared_ptr<DaemonState> state, IpcCommand& command) {
  switch (command.index()) {
    case 0: co_return ok("PONG");
    case 1: co_return co_await status(*state);
    case 2: {
      const DnsReply reply = co_await set_dns(state, std::get<SetDns>(command).enabled);
      // DNS switching supplies its own status, so this command can report a failure where most
      // others answer ok.
      co_return Outcome{reply.status, reply.message, std::nullopt};
    }
    case 3: co_return co_await set_optimization(state, std::get<SetOptimization>(command).enabled);
    case 4:
      co_await sync_routes(state, std::move(std::get<SyncRoutes>(command).ips));
      co_return ok("Routes synchronized");
    case 5: co_return co_await sync_game_ports(*state, std::get<SyncGamePorts>(command).ports);
    case 6: co_return ok("Game processes synchronized");
    default: co_return co_await sample(state, std::move(std::get<SamplePorts>(command).ports));
  }
}

}  // namespace

asio::awaitable<IpcResponse> handle_ipc_request(std::shared_ptr<DaemonState> state, ParsedRequest request) {
  Outcome outcome;
  if (request) {
    outcome = co_await carry_out(state, request->command);
  } else {
    outcome = Outcome{kStatusError, fmt::format("Invalid command: {}", request.error().description), std::nullopt};
  }
  // A braced list is evaluated left to right, and only after the command has finished, so a
  // successful enable already shows in its own reply unless another request changed the flag.
  co_return IpcResponse{std::move(outcome.status),         state->elevation_test(),    state->dns_active.load(),
                        state->optimization_active.load(), std::move(outcome.message), std::move(outcome.stats)};
}

}  // namespace qv::daemon

#include "daemon/dns_requests.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "daemon/ipc_response.hpp"
#include "daemon/tunnel_settings.hpp"
#include "platform/os_error.hpp"
#include "smartdns/resolver.hpp"
#include "smartdns/server.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kNotElevated = "o serviço não está em execução como administrador";

DnsReply dns_set_to(bool enabled) { return {kStatusOk, fmt::format("DNS set to {}", enabled)}; }

DnsReply not_enabled(std::string_view reason) {
  return {kStatusError, fmt::format("SmartDNS integrado não ativado: {}.", reason)};
}

// Takes the server task out of its slot, stops it and waits until its sockets are closed, so that switching
// on again can bind the address at once.
asio::awaitable<void> stop_smartdns_server(DaemonState& state) {
  std::optional<SmartDnsTask> server;
  {
    auto slot = co_await state.smartdns_task.lock();
    server = std::exchange(*slot, std::nullopt);
  }
  if (server) {
    server->task.abort();
    co_await server->task.join();
    co_await server->closed.wait();
  }
}

// The snapshot, then the redirect; a snapshot that cannot be had leaves every adapter as it is, since
// nothing could be put back later.
asio::awaitable<Result<void, smartdns::DnsSnapshotError>> redirect_adapters(DaemonState& state) {
  const auto runner = state.runner;
  QV_INFO(kDaemonTarget, "Taking snapshot of Windows active network adapter DNS settings");
  auto snapshot_job = [runner] { return smartdns::take_dns_snapshot(*runner); };
  auto snapshot = co_await state.blocking.run_blocking(snapshot_job);
  if (!snapshot) {
    QV_WARN(kDaemonTarget, "Failed to take a snapshot of the adapters' DNS settings: {}", snapshot.error().reason);
    co_return qv::err(std::move(snapshot).error());
  }
  {
    auto stored = co_await state.dns_snapshot.lock();
    *stored = std::move(*snapshot);
  }
  QV_INFO(kDaemonTarget, "Configuring Windows active adapters to use local SmartDNS (127.0.0.1)");
  auto redirect_job = [runner] { smartdns::redirect_adapters_to_loopback(*runner); };
  co_await state.blocking.run_blocking(redirect_job);
  co_return Result<void, smartdns::DnsSnapshotError>{};
}

asio::awaitable<DnsReply> enable_dns(std::shared_ptr<DaemonState> state) {
  if (state->dns_active.load()) {
    co_return dns_set_to(true);
  }
  const auto runner = state->runner;
  auto conflict_job = [runner] { return smartdns::check_smartdns_conflict(*runner); };
  auto conflict = co_await state->blocking.run_blocking(conflict_job);
  if (!conflict) {
    const std::string text = conflict.error().message();
    QV_WARN(kDaemonTarget, "Built-in SmartDNS not enabled: {}", text);
    co_return not_enabled(text);
  }
  if (!state->is_root) {
    QV_WARN(kDaemonTarget, "Not running as root/admin: cannot configure DNS");
    co_return not_enabled(kNotElevated);
  }

  smartdns::Endpoints system_servers;
  if (state->smartdns.system_servers) {
    system_servers = *state->smartdns.system_servers;
  } else {
    auto netsh_job = [runner] { return smartdns::system_dns_servers(*runner); };
    system_servers = co_await state->blocking.run_blocking(netsh_job);
  }
  smartdns::SmartDnsServer server(state->smartdns_addr, system_servers, state->smartdns.upstreams,
                                  state->smartdns.probe);
  auto sockets = smartdns::bind_smartdns_socket(state->executor, state->smartdns_addr, state->smartdns.receive_loops);
  if (!sockets) {
    const std::string address = endpoint_text(state->smartdns_addr);
    const std::string reason = os_error_text(sockets.error());
    QV_WARN(kDaemonTarget, "Failed to bind SmartDNS on {}: {}", address, reason);
    co_return DnsReply{kStatusError, fmt::format("Não foi possível iniciar o SmartDNS em {}: {}", address, reason)};
  }
  {
    async::StopReceiver closed = sockets->closed();
    SmartDnsTask running{
        async::spawn(state->executor, smartdns::run_smartdns_server(std::move(server), std::move(*sockets))),
        std::move(closed)};
    auto slot = co_await state->smartdns_task.lock();
    if (*slot) {
      (*slot)->task.abort();  // an older server must not be left running unreachable
    }
    *slot = std::move(running);
  }

  if (state->smartdns.adapter_dns) {
    const auto redirected = co_await redirect_adapters(*state);
    if (!redirected) {
      co_await stop_smartdns_server(*state);
      co_return not_enabled(redirected.error().message());
    }
  }
  state->dns_active = true;
  if (state->smartdns.adapter_dns) {
    QV_INFO(kDaemonTarget, "System DNS redirected to Quorvantelis SmartDNS");
  }
  co_return dns_set_to(true);
}

}  // namespace

asio::awaitable<DnsReply> set_dns(std::shared_ptr<DaemonState> state, bool enabled) {
  auto operation = co_await state->dns_operation.lock();
  if (!enabled) {
    const auto restored = co_await restore_system_dns_locked(state);
    if (!restored) {
      co_return DnsReply{kStatusError, restored.error().message()};
    }
    co_return dns_set_to(false);
  }
  co_return co_await enable_dns(std::move(state));
}

asio::awaitable<Result<void, smartdns::DnsRestoreError>> restore_system_dns_locked(std::shared_ptr<DaemonState> state) {
  Result<void, smartdns::DnsRestoreError> restored;
  {
    auto snapshot = co_await state->dns_snapshot.lock();
    auto restore_job = [runner = state->runner, is_root = state->is_root,
                        redirected = state->dns_active.load() && state->smartdns.adapter_dns, entries = &*snapshot] {
      return smartdns::restore_adapter_dns(*runner, is_root, redirected, *entries);
    };
    restored = co_await state->blocking.run_blocking(restore_job);
  }
  if (!restored) {
    co_return restored;  // the server goes on answering the adapters that still point at it
  }
  co_await stop_smartdns_server(*state);
  state->dns_active = false;
  co_return restored;
}

}  // namespace qv::daemon

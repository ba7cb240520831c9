/*
 * Points the system's DNS at the built-in server and puts it back. Switching on checks for a
 * conflict, starts the server, records the adapters' settings and then redirects them; switching
 * off stops the server and restores the adapters from that record. The dns_operation lock covers a
 * whole switch in either direction, and the finer locks guard single fields for shorter spans.
 * Work that goes through the command runner is sent to the blocking pool.
 */
#include "daemon/dns_requests.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "daemon/ipc_response.hpp"
#include "daemon/tunnel_settings.hpp"
#include "platform/os_error.hpp"
#include "smartdns/adapter_dns.hpp"
#include "smartdns/resolver.hpp"
#include "smartdns/server.hpp"

namespace qv::daemon {
namespace {

DnsReply dns_set_to(bool enabled) { return {kStatusOk, fmt::format("DNS set to {}", enabled)}; }

asio::awaitable<DnsReply> enable_dns(std::shared_ptr<DaemonState> state) {
  // A repeated request must stop here: a second snapshot would record the loopback address as the
  // adapters' original setting. The caller holds dns_operation, so no other switch can change the
  // flag in between.
  if (state->dns_active.load()) {
    co_return dns_set_to(true);
  }
  const auto runner = state->runner;
  // The job owns a share of the runner instead of referring to the state.
  auto conflict_job = [runner] { return smartdns::check_smartdns_conflict(*runner); };
  auto conflict = co_await state->blocking.run_blocking(conflict_job);
  if (!conflict) {
    const std::string text = conflict.error().message();
    QV_WARN(kDaemonTarget, "Built-in SmartDNS not enabled: {}", text);
    co_return DnsReply{kStatusError, fmt::format("SmartDNS integrado não ativado: {}.", text)};
  }
  if (!state->is_root) {
    QV_WARN(kDaemonTarget, "Not running as root/admin: cannot configure DNS");
    state->dns_active = true;
    co_return dns_set_to(true);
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
  // Bound here and not inside the server task, so that a failure can be answered to the client
  // while the adapters are still untouched.
  auto sockets = smartdns::bind_smartdns_socket(state->executor, state->smartdns_addr, state->smartdns.receive_loops);
  if (!sockets) {
    const std::string address = endpoint_text(state->smartdns_addr);
    const std::string reason = os_error_text(sockets.error());
    QV_WARN(kDaemonTarget, "Failed to bind SmartDNS on {}: {}", address, reason);
    co_return DnsReply{kStatusError, fmt::format("Não foi possível iniciar o SmartDNS em {}: {}", address, reason)};
  }
  {
    // Taken first because the sockets are moved into the server task in the next statement.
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

  QV_INFO(kDaemonTarget, "Taking snapshot of Windows active network adapter DNS settings");
  // Has to run before the redirect, which overwrites the settings recorded here.
  // restore_system_dns_locked later passes the stored entries to restore_adapter_dns.
  auto snapshot_job = [runner] { return smartdns::take_dns_snapshot(*runner); };
  auto snapshot = co_await state->blocking.run_blocking(snapshot_job);
  if (snapshot) {
    auto stored = co_await state->dns_snapshot.lock();
    *stored = std::move(*snapshot);
  }
  QV_INFO(kDaemonTarget, "Configuring Windows active adapters to use local SmartDNS (127.0.0.1)");
  auto redirect_job = [runner] { smartdns::redirect_adapters_to_loopback(*runner); };
  co_await state->blocking.run_blocking(redirect_job);
  // Set after the redirect has finished; the restore hands this flag on to tell whether the
  // adapters were redirected.
  state->dns_active = true;
  QV_INFO(kDaemonTarget, "System DNS redirected to Quorvantelis SmartDNS");
  co_return dns_set_to(true);
}

}  // namespace

asio::awaitable<DnsReply> set_dns(std::shared_ptr<DaemonState> state, bool enabled) {
  // The guard lives until the coroutine ends, and both branches await their work before returning,
  // so the lock covers all of it.
  auto operation = co_await state->dns_operation.lock();
  if (!enabled) {
    co_await restore_system_dns_locked(state);
    co_return dns_set_to(false);
  }
  co_return co_await enable_dns(std::move(state));
}

asio::awaitable<void> restore_system_dns(std::shared_ptr<DaemonState> state) {
  auto operation = co_await state->dns_operation.lock();
  co_await restore_system_dns_locked(std::move(state));
}

// The caller must already hold dns_operation, as set_dns, restore_system_dns and
// restore_pc_for_exit do. With no server running, the stop is skipped and the adapter step still
// runs.
asio::awaitable<void> restore_system_dns_locked(std::shared_ptr<DaemonState> state) {
  std::optional<SmartDnsTask> server;
  {
    auto slot = co_await state->smartdns_task.lock();
    // Emptying the slot makes this call the one owner of the server, so a later restore does not
    // stop it twice. The block ends here to release the slot's lock before the waits below.
    server = std::exchange(*slot, std::nullopt);
  }
  if (server) {
    server->task.abort();
    co_await server->task.join();
    co_await server->closed.wait();  // so that switching on again can bind the address at once
  }
  {
    auto snapshot = co_await state->dns_snapshot.lock();
    // The job works on the stored entries through a plain pointer. That holds because the snapshot
    // guard stays in scope until the job has been awaited. dns_active is read now, before it is
    // cleared below.
    auto restore_job = [runner = state->runner, is_root = state->is_root, redirected = state->dns_active.load(),
                        entries = &*snapshot] {
      smartdns::restore_adapter_dns(*runner, is_root, redirected, *entries);
    };
    co_await state->blocking.run_blocking(restore_job);
  }
  state->dns_active = false;
}

}  // namespace qv::daemon

#pragma once
// SET_DNS: switching the local DNS forwarder on (server on smartdns_addr, the adapters' snapshot, every
// adapter that is up pointed at it) and off (adapters put back, then the server stopped).
//
// One DNS operation runs at a time: SET_DNS holds `dns_operation` through both values and every restore
// takes it, so two requests can never interleave their snapshot and redirect steps. PowerShell runs on
// the blocking pool.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "daemon/daemon_state.hpp"
#include "smartdns/adapter_dns.hpp"

namespace qv::daemon {

struct DnsReply {
  std::string status;
  std::string message;
};

asio::awaitable<DnsReply> set_dns(std::shared_ptr<DaemonState> state, bool enabled);

// Puts the adapters back when this daemon redirected them. When every one is back, stops the server task,
// waits until it is gone (its socket closed, so the address can be bound again) and clears dns_active;
// otherwise the server keeps answering and dns_active stays set, and the error names the adapters still
// pointed at it, which the next restore retries. The caller holds `dns_operation` (SET_DNS for its whole
// request, the shutdown until the process ends).
asio::awaitable<Result<void, smartdns::DnsRestoreError>> restore_system_dns_locked(std::shared_ptr<DaemonState> state);

}  // namespace qv::daemon

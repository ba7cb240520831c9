#pragma once
// Pointing every adapter that is up at the local forwarder and putting the adapters back, through
// PowerShell scripts run by the CommandRunner.
//
// The daemon switches DNS on with check_smartdns_conflict, then (after its server is bound)
// take_dns_snapshot, storing the result unless it is nothing, then redirect_adapters_to_loopback.
// It switches DNS off, and at shutdown, like this:
//   1. take the server task out of its slot and abort it;
//   2. lock the stored snapshot and call restore_adapter_dns(runner, is_root, dns_active, snapshot);
//   3. unlock, then clear dns_active.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/powershell_quote.hpp"
#include "common/result.hpp"
#include "smartdns/command_runner.hpp"
#include "smartdns/dns_snapshot.hpp"

namespace qv::smartdns {

struct DnsConflictError {
  using formatted_by_message = void;
  std::string message() const { return "SmartDNS já está em execução neste sistema"; }
};

// Another program named smartdns already answers DNS here. A PowerShell that cannot be started
// counts as no conflict.
Result<void, DnsConflictError> check_smartdns_conflict(const CommandRunner& runner);

// Each server in single quotes, escaped; joined with commas they fill a PowerShell array.
std::vector<std::string> quote_dns_servers(const std::vector<std::string>& servers);

// The adapters' current settings; nothing when PowerShell could not be started (the stored snapshot
// then stays as it is), an empty list when it printed nothing usable.
std::optional<std::vector<DnsSnapshotEntry>> take_dns_snapshot(const CommandRunner& runner);

// Every adapter that is up uses 127.0.0.1 for DNS from now on, persistently.
void redirect_adapters_to_loopback(const CommandRunner& runner);

// Puts the adapters back when this daemon is elevated and redirected them (`redirected`: DNS was
// switched on since the last restore); otherwise runs nothing and logs nothing. Each snapshot entry
// gets its static servers back or is reset to automatic DNS; an empty snapshot resets every adapter
// that is up. `snapshot` is the stored list, locked by the caller for the whole call; it is empty
// afterwards.
void restore_adapter_dns(const CommandRunner& runner, bool is_root, bool redirected,
                         std::vector<DnsSnapshotEntry>& snapshot);

}  // namespace qv::smartdns

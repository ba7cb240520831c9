#pragma once
// Pointing every adapter that is up at the local forwarder and putting the adapters back, through
// PowerShell scripts run by the CommandRunner.
//
// The daemon switches DNS on with check_smartdns_conflict, then (after its server is bound)
// take_dns_snapshot, storing the result, then redirect_adapters_to_loopback; a snapshot that fails stops
// the switch-on, since nothing could be put back afterwards. It switches DNS off, and at shutdown, like this:
//   1. lock the stored snapshot and call restore_adapter_dns(runner, is_root, dns_active, snapshot);
//   2. unlock; when every adapter is back, stop the server and clear dns_active. Otherwise both stay, so
//      the adapters still pointed at 127.0.0.1 keep their DNS, and the next restore retries only those.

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

// The adapters' settings could not be read: the snapshot command could not run or failed.
struct DnsSnapshotError {
  std::string reason;  // "exit code: 1", or why it could not run
  using formatted_by_message = void;
  std::string message() const;
  bool operator==(const DnsSnapshotError&) const = default;
};

// What a restore left pointed at the forwarder.
struct DnsRestoreError {
  // The adapters whose restore failed, in snapshot order; empty when the reset of every adapter that is
  // up (the restore of an empty snapshot) failed.
  std::vector<std::string> adapters;
  using formatted_by_message = void;
  std::string message() const;
  bool operator==(const DnsRestoreError&) const = default;
};

// Another program named smartdns already answers DNS here. A PowerShell that cannot be started
// counts as no conflict.
Result<void, DnsConflictError> check_smartdns_conflict(const CommandRunner& runner);

// Each server in single quotes, escaped; joined with commas they fill a PowerShell array.
std::vector<std::string> quote_dns_servers(const std::vector<std::string>& servers);

// The adapters' current settings (an empty list when PowerShell printed nothing usable); an adapter
// counts as set by hand when its IPv4 settings in the registry hold name servers.
Result<std::vector<DnsSnapshotEntry>, DnsSnapshotError> take_dns_snapshot(const CommandRunner& runner);

// Every adapter that is up uses 127.0.0.1 for DNS from now on, persistently.
void redirect_adapters_to_loopback(const CommandRunner& runner);

// Puts the adapters back when this daemon is elevated and redirected them (`redirected`: DNS was
// switched on since the last complete restore); otherwise runs nothing and logs nothing. Each snapshot
// entry gets its static servers back or is reset to automatic DNS, and leaves `snapshot` once its command
// succeeded; an empty snapshot resets every adapter that is up. `snapshot` is the stored list, locked by
// the caller for the whole call. The error names what is still pointed at the forwarder.
Result<void, DnsRestoreError> restore_adapter_dns(const CommandRunner& runner, bool is_root, bool redirected,
                                                  std::vector<DnsSnapshotEntry>& snapshot);

}  // namespace qv::smartdns

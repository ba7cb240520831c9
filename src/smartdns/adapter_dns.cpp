#include "smartdns/adapter_dns.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/powershell_output.hpp"
#include "common/text.hpp"

namespace qv::smartdns {
namespace {

constexpr std::string_view kConflictCheckScript =
    "Get-Process -Name smartdns -ErrorAction SilentlyContinue | Select-Object -ExpandProperty Id";
// The provisioning type is "2" when the interface's IPv4 settings hold name servers set by hand (DHCP puts
// its servers in another value), "1" otherwise.
constexpr std::string_view kSnapshotScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $cfg = Get-NetIPConfiguration "
    "-InterfaceIndex $_.ifIndex -ErrorAction SilentlyContinue; "
    "$key = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\' + $_.InterfaceGuid; "
    "$prov = if ((Get-ItemProperty -LiteralPath $key -ErrorAction SilentlyContinue).NameServer) { '2' } "
    "else { '1' }; $addrs = ($cfg.DNSServer.ServerAddresses) -join ','; \"$($_.Name)|$prov|$addrs\" }";
constexpr std::string_view kRedirectScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses '127.0.0.1'";
constexpr std::string_view kResetAllScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses";

CommandResult run_powershell(const CommandRunner& runner, std::string script) {
  return runner.run("powershell", {"-NoProfile", "-Command", std::move(script)});
}

// Single quotes keep PowerShell from expanding anything in the alias, and escaping keeps a name
// with an apostrophe one string. Servers A and B become @('A','B').
std::string restore_script(const DnsSnapshotEntry& entry) {
  return fmt::format("Set-DnsClientServerAddress -InterfaceAlias '{}' -ServerAddresses @({})",
                     escape_single_quoted(entry.name), fmt::join(quote_dns_servers(entry.servers), ","));
}

std::string reset_script(const DnsSnapshotEntry& entry) {
  return fmt::format("Set-DnsClientServerAddress -InterfaceAlias '{}' -ResetServerAddresses",
                     escape_single_quoted(entry.name));
}

// Runs the entry's command; true when it succeeded.
bool restore_entry(const CommandRunner& runner, const DnsSnapshotEntry& entry) {
  const bool restore_servers = entry.static_servers && !entry.servers.empty();
  const auto failure =
      command_failure(run_powershell(runner, restore_servers ? restore_script(entry) : reset_script(entry)));
  if (failure) {
    QV_WARN(kDaemonTarget, "Failed to restore the DNS settings of adapter {}: {}", entry.name, *failure);
  }
  return !failure;
}

}  // namespace

std::string DnsSnapshotError::message() const {
  return fmt::format("não foi possível ler as configurações de DNS dos adaptadores ({})", reason);
}

std::string DnsRestoreError::message() const {
  if (adapters.empty()) {
    return "Não foi possível restaurar o DNS dos adaptadores ativos";
  }
  return fmt::format("Não foi possível restaurar o DNS destes adaptadores: {}", fmt::join(adapters, ", "));
}

Result<void, DnsConflictError> check_smartdns_conflict(const CommandRunner& runner) {
  const auto output = run_powershell(runner, with_utf8_output(kConflictCheckScript));
  if (output && !trim(output->text).empty())
    return qv::err(DnsConflictError{});
  return {};
}

std::vector<std::string> quote_dns_servers(const std::vector<std::string>& servers) {
  std::vector<std::string> quoted;
  quoted.reserve(servers.size());
  for (const std::string& server : servers) {
    std::string item(1, '\'');
    item.append(escape_single_quoted(server)).push_back('\'');
    quoted.push_back(std::move(item));
  }
  return quoted;
}

Result<std::vector<DnsSnapshotEntry>, DnsSnapshotError> take_dns_snapshot(const CommandRunner& runner) {
  const auto output = run_powershell(runner, with_utf8_output(kSnapshotScript));
  if (const auto failure = command_failure(output))
    return qv::err(DnsSnapshotError{*failure});
  return parse_dns_snapshot(output->text);
}

void redirect_adapters_to_loopback(const CommandRunner& runner) {
  (void)run_powershell(runner, std::string(kRedirectScript));
}

Result<void, DnsRestoreError> restore_adapter_dns(const CommandRunner& runner, bool is_root, bool redirected,
                                                  std::vector<DnsSnapshotEntry>& snapshot) {
  if (!is_root || !redirected)
    return {};
  QV_INFO(kDaemonTarget, "Restoring Windows adapter DNS settings from snapshot");
  if (snapshot.empty()) {
    if (const auto failure = command_failure(run_powershell(runner, std::string(kResetAllScript)))) {
      QV_WARN(kDaemonTarget, "Failed to reset the DNS settings of the adapters that are up: {}", *failure);
      return qv::err(DnsRestoreError{});
    }
  } else {
    std::vector<DnsSnapshotEntry> left;
    for (DnsSnapshotEntry& entry : snapshot) {
      if (!restore_entry(runner, entry))
        left.push_back(std::move(entry));
    }
    snapshot = std::move(left);
    if (!snapshot.empty()) {
      DnsRestoreError error;
      for (const DnsSnapshotEntry& entry : snapshot)
        error.adapters.push_back(entry.name);
      return qv::err(std::move(error));
    }
  }
  QV_INFO(kDaemonTarget, "System DNS restored to default ISP/gateway");
  return {};
}

}  // namespace qv::smartdns

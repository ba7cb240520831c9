#include "smartdns/adapter_dns.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"

namespace qv::smartdns {
namespace {

constexpr std::string_view kConflictCheckScript =
    "Get-Process -Name smartdns -ErrorAction SilentlyContinue | Select-Object -ExpandProperty Id";
constexpr std::string_view kSnapshotScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $cfg = Get-NetIPConfiguration "
    "-InterfaceIndex $_.ifIndex -ErrorAction SilentlyContinue; $prov = $cfg.DNSServer.ProvisioningType; "
    "$addrs = ($cfg.DNSServer.ServerAddresses) -join ','; \"$($_.Name)|$prov|$addrs\" }";
constexpr std::string_view kRedirectScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses '127.0.0.1'";
constexpr std::string_view kResetAllScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses";

std::optional<std::string> run_powershell(const CommandRunner& runner, std::string_view script) {
  return runner.run("powershell", {"-NoProfile", "-Command", std::string(script)});
}

std::string restore_script(const DnsSnapshotEntry& entry) {
  return fmt::format("Set-DnsClientServerAddress -InterfaceAlias '{}' -ServerAddresses @({})",
                     escape_single_quoted(entry.name), fmt::join(quote_dns_servers(entry.servers), ","));
}

std::string reset_script(const DnsSnapshotEntry& entry) {
  return fmt::format("Set-DnsClientServerAddress -InterfaceAlias '{}' -ResetServerAddresses",
                     escape_single_quoted(entry.name));
}

}  // namespace

Result<void, DnsConflictError> check_smartdns_conflict(const CommandRunner& runner) {
  const auto output = run_powershell(runner, kConflictCheckScript);
  if (output && !trim(*output).empty())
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

std::optional<std::vector<DnsSnapshotEntry>> take_dns_snapshot(const CommandRunner& runner) {
  const auto output = run_powershell(runner, kSnapshotScript);
  if (!output)
    return std::nullopt;
  return parse_dns_snapshot(*output);
}

void redirect_adapters_to_loopback(const CommandRunner& runner) { run_powershell(runner, kRedirectScript); }

void restore_adapter_dns(const CommandRunner& runner, bool is_root, bool redirected,
                         std::vector<DnsSnapshotEntry>& snapshot) {
  if (!is_root || !redirected)
    return;
  QV_INFO(kDaemonTarget, "Restoring Windows adapter DNS settings from snapshot");
  if (snapshot.empty()) {
    run_powershell(runner, kResetAllScript);
  } else {
    const std::vector<DnsSnapshotEntry> entries = std::exchange(snapshot, {});
    for (const DnsSnapshotEntry& entry : entries) {
      const bool restore_servers = entry.static_servers && !entry.servers.empty();
      run_powershell(runner, restore_servers ? restore_script(entry) : reset_script(entry));
    }
  }
  QV_INFO(kDaemonTarget, "System DNS restored to default ISP/gateway");
}

}  // namespace qv::smartdns

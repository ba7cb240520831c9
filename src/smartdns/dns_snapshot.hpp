#pragma once
// The adapters' DNS settings as they were before the daemon pointed them at its own forwarder, read
// from the lines a PowerShell script prints: "<adapter name>|<provisioning type>|<server>,<server>".

#include <string>
#include <string_view>
#include <vector>

namespace qv::smartdns {

struct DnsSnapshotEntry {
  std::string name;  // the adapter's interface alias
  std::vector<std::string> servers;
  bool static_servers = false;  // set by hand (provisioning type "2") rather than obtained from DHCP

  bool operator==(const DnsSnapshotEntry&) const = default;
};

// Lines with fewer than three fields are skipped. Loopback servers are left out: they can only be
// this forwarder's own address left behind by a daemon that ended without restoring, and restoring
// them would keep the adapter pointed at a forwarder that is gone.
std::vector<DnsSnapshotEntry> parse_dns_snapshot(std::string_view output);

// Splits at commas, trims each item and drops empty ones.
std::vector<std::string> split_server_list(std::string_view text);

}  // namespace qv::smartdns

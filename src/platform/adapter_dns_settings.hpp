#pragma once
// Whether SmartDNS can point the PC's network adapters at its forwarder: Windows sets each adapter's DNS
// servers with PowerShell (Get-NetAdapter, Set-DnsClientServerAddress); Linux has no such steps, so there
// the forwarder answers on 127.0.0.1:53 while the PC keeps its own resolvers.

namespace qv::platform {

bool adapter_dns_settings_available();

}  // namespace qv::platform

#include <windows.h>
#include <winsock2.h>

// The IP helper's table types need the socket address definitions first.
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <map>
#include <vector>

#include "platform/default_route.hpp"
#include "platform/outside_interface.hpp"
#include "platform/program_time_limits.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

struct Ipv4Adapter {
  asio::ip::address_v4 address;  // its first IPv4 address
  std::uint32_t metric = 0;      // its IPv4 interface metric, which Windows adds to a route's own
  std::string alias;
};

// Every adapter with an IPv4 address, by LUID. (GetAdaptersAddresses gives the same interface metric as
// GetIpInterfaceEntry, which wine does not have.)
std::map<ULONG64, Ipv4Adapter> ipv4_adapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<std::uint64_t> buffer(16 * 1024 / sizeof(std::uint64_t));  // aligned for the records
  ULONG size = 0;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    result =
        ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == ERROR_BUFFER_OVERFLOW)
      buffer.resize(size / sizeof(std::uint64_t) + 1);
  }
  std::map<ULONG64, Ipv4Adapter> adapters;
  if (result != NO_ERROR)
    return adapters;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET)
        continue;
      const auto& v4 = *reinterpret_cast<const sockaddr_in*>(address);
      adapters.emplace(adapter->Luid.Value, Ipv4Adapter{asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)),
                                                        adapter->Ipv4Metric, win32::narrow(adapter->FriendlyName)});
      break;
    }
  }
  return adapters;
}

}  // namespace

std::optional<OutsideInterface> outside_default_interface(std::string_view adapter_name) {
  NET_LUID adapter{};
  const auto alias = win32::widen(adapter_name);
  const bool adapter_known = alias && ::ConvertInterfaceAliasToLuid(alias->c_str(), &adapter) == NO_ERROR;
  MIB_IPFORWARD_TABLE2* routes = nullptr;
  if (::GetIpForwardTable2(AF_INET, &routes) != NO_ERROR) {
    return std::nullopt;
  }
  const auto adapters = ipv4_adapters();
  std::vector<const Ipv4Adapter*> candidates;
  std::vector<DefaultRouteMetrics> metrics;
  for (ULONG i = 0; i < routes->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = routes->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || (adapter_known && row.InterfaceLuid.Value == adapter.Value)) {
      continue;
    }
    const auto found = adapters.find(row.InterfaceLuid.Value);
    if (found == adapters.end()) {
      continue;
    }
    candidates.push_back(&found->second);
    metrics.push_back({row.Metric, found->second.metric});
  }
  ::FreeMibTable(routes);
  const auto best = preferred_default_route(metrics);
  if (!best) {
    return std::nullopt;
  }
  return OutsideInterface{candidates[*best]->alias, candidates[*best]->address};
}

ProcessRequest direct_ping_command(const asio::ip::address_v4& target, const OutsideInterface& via) {
  return {"ping",
          {"-n", "1", "-w", "1000", "-S", via.address.to_string(), target.to_string()},
          {.capture_stdout = true, .timeout = kPingLimit}};
}

}  // namespace qv::platform

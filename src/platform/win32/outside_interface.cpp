#include <windows.h>
#include <winsock2.h>

// The IP helper's table types need the socket address definitions first.
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <limits>

#include "platform/outside_interface.hpp"
#include "platform/program_time_limits.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

std::optional<asio::ip::address_v4> first_ipv4_of(const NET_LUID& interface_luid) {
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (::GetUnicastIpAddressTable(AF_INET, &table) != NO_ERROR) {
    return std::nullopt;
  }
  std::optional<asio::ip::address_v4> found;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    if (row.InterfaceLuid.Value == interface_luid.Value) {
      found = asio::ip::address_v4(ntohl(row.Address.Ipv4.sin_addr.s_addr));
    }
  }
  ::FreeMibTable(table);
  return found;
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
  std::optional<OutsideInterface> best;
  ULONG best_metric = std::numeric_limits<ULONG>::max();
  for (ULONG i = 0; i < routes->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = routes->Table[i];
    const bool is_default = row.DestinationPrefix.PrefixLength == 0;
    if (!is_default || (adapter_known && row.InterfaceLuid.Value == adapter.Value) || row.Metric >= best_metric) {
      continue;
    }
    const auto address = first_ipv4_of(row.InterfaceLuid);
    if (!address) {
      continue;
    }
    wchar_t name[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    ::ConvertInterfaceLuidToAlias(&row.InterfaceLuid, name, NDIS_IF_MAX_STRING_SIZE + 1);
    best = OutsideInterface{win32::narrow(name), *address};
    best_metric = row.Metric;
  }
  ::FreeMibTable(routes);
  return best;
}

ProcessRequest direct_ping_command(const asio::ip::address_v4& target, const OutsideInterface& via) {
  return {"ping",
          {"-n", "1", "-w", "1000", "-S", via.address.to_string(), target.to_string()},
          {.capture_stdout = true, .timeout = kPingLimit}};
}

}  // namespace qv::platform

/*
 * Reads the printed adapter lines into entries: a line is split at '|', its third field at commas,
 * and loopback servers are taken out last, so an entry may keep an empty server list.
 */
#include "smartdns/dns_snapshot.hpp"

#include <algorithm>
#include <system_error>

#include <asio/ip/address.hpp>

#include "common/text.hpp"

namespace qv::smartdns {
namespace {

bool is_loopback_server(const std::string& server) {
  std::error_code error;
  // Text that does not parse sets the error instead of throwing and then counts as not loopback,
  // so it stays in the list.
  const asio::ip::address address = asio::ip::make_address(server, error);
  if (error)
    return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

std::vector<std::string> split_server_list(std::string_view text) {
  std::vector<std::string> servers;
  for (const std::string_view item : split(text, ',')) {
    const std::string_view server = trim(item);
    if (!server.empty())
      servers.emplace_back(server);
  }
  return servers;
}

std::vector<DnsSnapshotEntry> parse_dns_snapshot(std::string_view output) {
  std::vector<DnsSnapshotEntry> entries;
  for (const std::string_view raw_line : split(output, '\n')) {
    const std::string_view line = trim(raw_line);
    if (line.empty())
      continue;
    const std::vector<std::string_view> fields = split(line, '|');
    if (fields.size() < 3)
      continue;
    DnsSnapshotEntry entry{std::string(trim(fields[0])), split_server_list(fields[2]), trim(fields[1]) == "2"};
    std::erase_if(entry.servers, is_loopback_server);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qv::smartdns

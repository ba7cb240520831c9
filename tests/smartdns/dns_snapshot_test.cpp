/*
 * Feeds fixed text to parse_dns_snapshot and split_server_list and compares the interface entries
 * and server lists that come back.
 */
#include "smartdns/dns_snapshot.hpp"

#include <gtest/gtest.h>

namespace qv::smartdns {
namespace {

struct Case {
  const char* output;
  std::vector<DnsSnapshotEntry> entries;
};

TEST(DnsSnapshot, ParsesOneEntryPerUsableLine) {
  // The flag is true only for a second field of exactly 2, so 22 and DHCP give false. Lines with
  // fewer than three fields are skipped, and a repeated name gives separate entries.
  const Case cases[] = {
      {"Ethernet|2|8.8.8.8, 1.1.1.1\r\n", {{"Ethernet", {"8.8.8.8", "1.1.1.1"}, true}}},
      {"Wi-Fi|1|192.168.1.1", {{"Wi-Fi", {"192.168.1.1"}, false}}},
      {"Wi-Fi|2|", {{"Wi-Fi", {}, true}}},
      {"  Ethernet 2 | 2 | ,2001:4860:4860::8888,, 8.8.4.4 ,\n",
       {{"Ethernet 2", {"2001:4860:4860::8888", "8.8.4.4"}, true}}},
      {"Only|two\n\n   \t\r\nA|2|1.1.1.1|extra|fields\n", {{"A", {"1.1.1.1"}, true}}},
      {"Eth|DHCP|10.0.0.1\nEth|22|10.0.0.2\n", {{"Eth", {"10.0.0.1"}, false}, {"Eth", {"10.0.0.2"}, false}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_dns_snapshot(c.output), c.entries) << c.output;
}

TEST(DnsSnapshot, LoopbackServersAreLeftOut) {
  // Filtering removes servers, not interfaces: Wi-Fi stays with an empty list. Text that is no
  // address is kept.
  EXPECT_EQ(parse_dns_snapshot("Eth|2|127.0.0.1, 127.45.0.9, ::1, 0:0:0:0:0:0:0:1, ::ffff:127.0.0.1, 8.8.8.8, "
                               "128.0.0.1, ::2, fe80::1%12, not-an-address\n"
                               "Wi-Fi|2|127.0.0.1\n"),
            (std::vector<DnsSnapshotEntry>{
                {"Eth", {"8.8.8.8", "128.0.0.1", "::2", "fe80::1%12", "not-an-address"}, true}, {"Wi-Fi", {}, true}}));
}

TEST(DnsSnapshot, ServerListKeepsOrderAndDropsEmptyItems) {
  EXPECT_EQ(split_server_list(" 8.8.8.8 ,, 1.1.1.1,"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_TRUE(split_server_list(" , ").empty());
}

}  // namespace
}  // namespace qv::smartdns

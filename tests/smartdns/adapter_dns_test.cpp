/*
 * Checks the PowerShell commands behind saving, redirecting and restoring adapter DNS settings,
 * without running PowerShell. A fake runner stands in for the real one: it records the program and
 * arguments of a call and replies from a map keyed by script text. The tests then compare the
 * recorded calls, in order, with complete expected scripts, so a change in a script's wording has
 * to be made here too. Restore tests also capture the log lines through a fixture.
 */
#include "smartdns/adapter_dns.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace qv::smartdns {
namespace {

// These scripts serve both as reply keys and as expected calls, so they must match the production
// text byte for byte.
constexpr const char* kConflictScript =
    "Get-Process -Name smartdns -ErrorAction SilentlyContinue | Select-Object -ExpandProperty Id";
// Prints one line per adapter in the form name|provisioning type|addresses joined by commas, which
// the canned replies below imitate.
constexpr const char* kSnapshotScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $cfg = Get-NetIPConfiguration "
    "-InterfaceIndex "
    "$_.ifIndex -ErrorAction SilentlyContinue; $prov = $cfg.DNSServer.ProvisioningType; $addrs = "
    "($cfg.DNSServer.ServerAddresses) -join ','; \"$($_.Name)|$prov|$addrs\" }";
constexpr const char* kRedirectScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses '127.0.0.1'";
constexpr const char* kResetAllScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses";

struct Call {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// The script goes last, because the fake runner looks up its reply by the last argument.
Call powershell(std::string script) { return {"powershell", {"-NoProfile", "-Command", std::move(script)}}; }

// GoogleTest uses this to print calls when a comparison fails, which makes a differing script
// readable.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.program;
  for (const auto& arg : call.args)
    out << " [" << arg << "]";
  return out;
}

// Records every command; a script's reply is what `replies` holds for it, else empty output.
class FakeRunner final : public CommandRunner {
 public:
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) const override {
    // Recorded before the start check, so an attempt that fails to start still shows up in the
    // calls.
    calls.push_back({program, args});
    if (!started)
      return std::nullopt;
    // Calling back() on an empty vector is undefined, so a call without arguments goes straight to
    // the empty reply.
    const auto reply = args.empty() ? replies.end() : replies.find(args.back());
    return reply == replies.end() ? std::string() : reply->second;
  }
  bool started = true;
  std::map<std::string, std::string> replies;
  // Mutable because run is const in the interface but has to record.
  mutable std::vector<Call> calls;
};

class AdapterDnsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure(log::Filter::defaults(), false);
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { log::set_sink({}); }
  std::vector<std::string> lines;
};

TEST(AdapterDns, ConflictOnlyWhenProcessIdsArePrinted) {
  struct Case {
    bool started;
    const char* output;
    bool conflict;
  };
  // Output of nothing but white space means no process was found, and a runner that cannot start
  // is no conflict either.
  const Case cases[] = {
      {false, "", false}, {true, "", false}, {true, "\r\n", false}, {true, " \t\n", false}, {true, "4242\r\n", true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.started = c.started;
    runner.replies[kConflictScript] = c.output;
    const auto result = check_smartdns_conflict(runner);
    // A conflict is the error side of the result, hence the negation.
    EXPECT_EQ(!result.has_value(), c.conflict) << "output: " << c.output;
    if (!result) {
      EXPECT_EQ(fmt::format("{}", result.error()), "SmartDNS já está em execução neste sistema");
    }
    EXPECT_EQ(runner.calls, std::vector<Call>{powershell(kConflictScript)});
  }
}

TEST(AdapterDns, SnapshotAndRedirectRunTheirScripts) {
  FakeRunner runner;
  // Provisioning type 2 becomes a static entry (true) and 1 an automatic one (false). The reply
  // also has a space after a comma and CRLF line ends, which must not reach the parsed addresses.
  runner.replies[kSnapshotScript] = "Ethernet|2|8.8.8.8, 1.1.1.1\r\nWi-Fi|1|192.168.1.1\r\n";
  const auto snapshot = take_dns_snapshot(runner);
  redirect_adapters_to_loopback(runner);

  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, (std::vector<DnsSnapshotEntry>{{"Ethernet", {"8.8.8.8", "1.1.1.1"}, true},
                                                      {"Wi-Fi", {"192.168.1.1"}, false}}));
  EXPECT_EQ(runner.calls, (std::vector<Call>{powershell(kSnapshotScript), powershell(kRedirectScript)}));
}

TEST(AdapterDns, SnapshotIsNothingOnlyWhenPowerShellCannotStart) {
  FakeRunner silent;
  // Empty output gives an optional that holds an empty list, which differs from no value at all.
  EXPECT_EQ(take_dns_snapshot(silent), std::optional(std::vector<DnsSnapshotEntry>{}));
  FakeRunner missing;
  missing.started = false;
  EXPECT_EQ(take_dns_snapshot(missing), std::nullopt);
}

TEST_F(AdapterDnsLog, RestorePutsEachAdapterBack) {
  struct Case {
    const char* what;
    std::vector<DnsSnapshotEntry> snapshot;
    std::vector<Call> commands;
  };
  // An entry gets its servers back only if it is static and has some; otherwise it is reset. An
  // empty snapshot falls back to one command for the adapters that are up.
  const Case cases[] = {
      {"static servers come back",
       {{"Ethernet", {"8.8.8.8", "1.1.1.1"}, true}},
       {powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('8.8.8.8','1.1.1.1')")}},
      {"automatic servers are reset",
       {{"Wi-Fi", {"192.168.1.1"}, false}},
       {powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses")}},
      {"static without servers is reset",
       {{"Wi-Fi", {}, true}},
       {powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses")}},
      {"entries in snapshot order",
       {{"Wi-Fi", {}, false}, {"Ethernet", {"9.9.9.9"}, true}},
       {powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses"),
        powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('9.9.9.9')")}},
      {"no snapshot resets every adapter that is up", {}, {powershell(kResetAllScript)}},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    lines.clear();
    // Restoring empties the snapshot it is given, so it works on a copy of the constant case.
    auto snapshot = c.snapshot;
    restore_adapter_dns(runner, /*is_root=*/true, /*redirected=*/true, snapshot);
    EXPECT_EQ(runner.calls, c.commands) << c.what;
    EXPECT_TRUE(snapshot.empty()) << c.what;
    // Flush before counting, so that the lines have reached the sink.
    log::flush();
    // Two lines are logged however many adapters are restored, even when the snapshot is empty.
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_TRUE(
        lines[0].ends_with(" INFO quorvantelis_daemon: Restoring Windows adapter DNS settings from snapshot\n"));
    EXPECT_TRUE(lines[1].ends_with(" INFO quorvantelis_daemon: System DNS restored to default ISP/gateway\n"));
  }
}

TEST_F(AdapterDnsLog, RestoreChangesNothingUnlessThisElevatedDaemonRedirected) {
  const std::vector<DnsSnapshotEntry> stored{{"Ethernet", {"8.8.8.8"}, true}};
  // The three combinations in which at least one condition is missing. The snapshot must survive
  // them, unlike after a real restore.
  for (const auto& [is_root, redirected] : {std::pair{false, true}, {true, false}, {false, false}}) {
    FakeRunner runner;
    auto snapshot = stored;
    restore_adapter_dns(runner, is_root, redirected, snapshot);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_EQ(snapshot, stored);
  }
  FakeRunner runner;
  // An empty snapshot normally means resetting the adapters that are up; without a redirect even
  // that must not happen.
  std::vector<DnsSnapshotEntry> empty;
  restore_adapter_dns(runner, true, false, empty);
  EXPECT_TRUE(runner.calls.empty());
  log::flush();
  EXPECT_TRUE(lines.empty());
}

TEST(AdapterDns, EveryPowerShellQuoteIsDoubledInQuotedValues) {
  struct Case {
    const char* value;
    const char* escaped;
  };
  // PowerShell also treats the typographic quotes U+2018 to U+201B as single quotes, so they are
  // doubled like the ASCII one. A sequence cut off after two bytes passes through unchanged. The
  // literals are split because b, c and d are hex digits and would extend the escape before them.
  const Case cases[] = {
      {"O'Brien LAN", "O''Brien LAN"},
      {"x'; Remove-Item C:\\ -Recurse; '", "x''; Remove-Item C:\\ -Recurse; ''"},
      {"a\xE2\x80\x98"
       "b\xE2\x80\x99"
       "c\xE2\x80\x9A"
       "d\xE2\x80\x9B",
       "a\xE2\x80\x98\xE2\x80\x98"
       "b\xE2\x80\x99\xE2\x80\x99"
       "c\xE2\x80\x9A\xE2\x80\x9A"
       "d\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C$env:USERNAME\"\xE2\x80\x9D", "\xE2\x80\x9C$env:USERNAME\"\xE2\x80\x9D"},  // double quotes stay
      {"cut\xE2\x80", "cut\xE2\x80"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_single_quoted(c.value), c.escaped) << c.value;
  // Each server is escaped first and then wrapped in plain quotes; the wrapping quotes themselves
  // are not doubled.
  EXPECT_EQ(quote_dns_servers({"8.8.8.8", "1'1\xE2\x80\x99"}),
            (std::vector<std::string>{"'8.8.8.8'", "'1''1\xE2\x80\x99\xE2\x80\x99'"}));
}

TEST_F(AdapterDnsLog, AdapterNamesCannotEndTheQuotedAlias) {
  FakeRunner runner;
  // Both names contain quotes that would close the alias early. Doubled, they stay part of one
  // string, and the text after them stays part of the name.
  std::vector<DnsSnapshotEntry> snapshot{{"O'Brien LAN", {"8.8.8.8"}, true},
                                         {"Wi-Fi\xE2\x80\x99; Restart-Computer; \xE2\x80\x98", {}, false}};
  restore_adapter_dns(runner, true, true, snapshot);
  EXPECT_EQ(runner.calls,
            (std::vector<Call>{
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'O''Brien LAN' -ServerAddresses @('8.8.8.8')"),
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi\xE2\x80\x99\xE2\x80\x99; "
                           "Restart-Computer; \xE2\x80\x98\xE2\x80\x98' -ResetServerAddresses")}));
}

TEST_F(AdapterDnsLog, AdapterLeftPointingAtLoopbackIsResetNotRestored) {
  // A daemon that ended with the adapters redirected leaves 127.0.0.1 as their static server.
  FakeRunner runner;
  // Loopback addresses are dropped, in IPv4 and IPv6 form. Ethernet then has no server left and is
  // reset, while Wi-Fi keeps 192.168.1.1.
  runner.replies[kSnapshotScript] = "Ethernet|2|127.0.0.1\r\nWi-Fi|2|::1, 192.168.1.1\r\n";
  auto snapshot = take_dns_snapshot(runner).value();
  // Forgets the snapshot call, so that the comparison covers the restore commands alone.
  runner.calls.clear();
  restore_adapter_dns(runner, true, true, snapshot);
  EXPECT_EQ(runner.calls,
            (std::vector<Call>{
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses"),
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('192.168.1.1')")}));
}

}  // namespace
}  // namespace qv::smartdns

#include "smartdns/adapter_dns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace qv::smartdns {
namespace {

constexpr const char* kUtf8 = "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
const std::string kConflictScript =
    std::string(kUtf8) + "Get-Process -Name smartdns -ErrorAction SilentlyContinue | Select-Object -ExpandProperty Id";
const std::string kSnapshotScript =
    std::string(kUtf8) +
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $cfg = Get-NetIPConfiguration -InterfaceIndex "
    "$_.ifIndex -ErrorAction SilentlyContinue; $key = "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\' + $_.InterfaceGuid; "
    "$prov = if ((Get-ItemProperty -LiteralPath $key -ErrorAction SilentlyContinue).NameServer) { '2' } else { '1' }; "
    "$addrs = ($cfg.DNSServer.ServerAddresses) -join ','; \"$($_.Name)|$prov|$addrs\" }";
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

CommandResult printed(std::string text, int exit_code = 0) { return CommandOutput{std::move(text), exit_code}; }
CommandResult not_started() {
  return qv::err(platform::LaunchError{
      platform::LaunchError::Kind::StartFailed, 2, "The system cannot find the file specified.", {}});
}
CommandResult timed_out() {
  return qv::err(platform::LaunchError{platform::LaunchError::Kind::TimedOut, 0, {}, std::chrono::seconds(60)});
}

// Records every command; a script's reply is what `replies` holds for it, else `otherwise`.
class FakeRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args) const override {
    calls.push_back({program, args});
    const auto reply = args.empty() ? replies.end() : replies.find(args.back());
    return reply == replies.end() ? otherwise : reply->second;
  }
  void reply(const std::string& script, CommandResult result) { replies.insert_or_assign(script, std::move(result)); }
  CommandResult otherwise = printed("");
  std::map<std::string, CommandResult> replies;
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
    CommandResult reply;
    bool conflict;
  };
  const Case cases[] = {
      {not_started(), false},    {printed(""), false},    {printed("\r\n"), false},
      {printed(" \t\n"), false}, {printed("", 1), false}, {printed("4242\r\n"), true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.reply(kConflictScript, c.reply);
    const auto result = check_smartdns_conflict(runner);
    EXPECT_EQ(!result.has_value(), c.conflict);
    if (!result) {
      EXPECT_EQ(fmt::format("{}", result.error()), "SmartDNS já está em execução neste sistema");
    }
    EXPECT_EQ(runner.calls, std::vector<Call>{powershell(kConflictScript)});
  }
}

TEST(AdapterDns, SnapshotAndRedirectRunTheirScripts) {
  FakeRunner runner;
  runner.reply(kSnapshotScript, printed("Ethernet|2|8.8.8.8, 1.1.1.1\r\nWi-Fi|1|192.168.1.1\r\n"));
  const auto snapshot = take_dns_snapshot(runner);
  redirect_adapters_to_loopback(runner);

  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, (std::vector<DnsSnapshotEntry>{{"Ethernet", {"8.8.8.8", "1.1.1.1"}, true},
                                                      {"Wi-Fi", {"192.168.1.1"}, false}}));
  EXPECT_EQ(runner.calls, (std::vector<Call>{powershell(kSnapshotScript), powershell(kRedirectScript)}));
}

TEST(AdapterDns, ASnapshotThatDidNotRunToSuccessIsAnError) {
  struct Case {
    CommandResult reply;
    const char* reason;
  };
  const Case cases[] = {
      {not_started(), "The system cannot find the file specified. (os error 2)"},
      {printed("Ethernet|1|\r\n", 1), "exit code: 1"},
      {timed_out(), "program did not finish within 60s and was killed"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.reply(kSnapshotScript, c.reply);
    const auto snapshot = take_dns_snapshot(runner);
    ASSERT_FALSE(snapshot.has_value()) << c.reason;
    EXPECT_EQ(snapshot.error(), DnsSnapshotError{c.reason});
    EXPECT_EQ(snapshot.error().message(),
              fmt::format("não foi possível ler as configurações de DNS dos adaptadores ({})", c.reason));
  }
  FakeRunner silent;  // ran fine and printed nothing: no adapter is up
  EXPECT_EQ(take_dns_snapshot(silent).value(), std::vector<DnsSnapshotEntry>{});
}

TEST_F(AdapterDnsLog, RestorePutsEachAdapterBack) {
  struct Case {
    const char* what;
    std::vector<DnsSnapshotEntry> snapshot;
    std::vector<Call> commands;
  };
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
    auto snapshot = c.snapshot;
    EXPECT_TRUE(restore_adapter_dns(runner, /*is_root=*/true, /*redirected=*/true, snapshot).has_value()) << c.what;
    EXPECT_EQ(runner.calls, c.commands) << c.what;
    EXPECT_TRUE(snapshot.empty()) << c.what;
    log::flush();
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_TRUE(
        lines[0].ends_with(" INFO quorvantelis_daemon: Restoring Windows adapter DNS settings from snapshot\n"));
    EXPECT_TRUE(lines[1].ends_with(" INFO quorvantelis_daemon: System DNS restored to default ISP/gateway\n"));
  }
}

TEST_F(AdapterDnsLog, AnAdapterWhoseRestoreFailedStaysInTheSnapshotAndIsRetriedAlone) {
  const DnsSnapshotEntry ethernet{"Ethernet", {"8.8.8.8"}, true};
  const DnsSnapshotEntry wifi{"Wi-Fi", {}, false};
  const DnsSnapshotEntry lan{"Conex\xC3\xA3o Local* 10", {}, false};
  const std::string wifi_reset = "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses";
  const std::string lan_reset =
      "Set-DnsClientServerAddress -InterfaceAlias 'Conex\xC3\xA3o Local* 10' -ResetServerAddresses";
  // A command that exits non-zero, cannot start or is killed at its limit has not put the adapter back.
  for (const CommandResult& failure : {printed("", 1), not_started(), timed_out()}) {
    FakeRunner runner;
    log::flush();
    lines.clear();
    runner.reply(wifi_reset, failure);
    runner.reply(lan_reset, printed("", 1));
    std::vector<DnsSnapshotEntry> snapshot{ethernet, wifi, lan};
    const auto first = restore_adapter_dns(runner, true, true, snapshot);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().adapters, (std::vector<std::string>{"Wi-Fi", "Conex\xC3\xA3o Local* 10"}));
    EXPECT_EQ(first.error().message(),
              "Não foi possível restaurar o DNS destes adaptadores: Wi-Fi, Conex\xC3\xA3o Local* 10");
    EXPECT_EQ(snapshot, (std::vector<DnsSnapshotEntry>{wifi, lan}));
    EXPECT_EQ(runner.calls.size(), 3u);
    log::flush();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(" WARN quorvantelis_daemon: Failed to restore the DNS settings of adapter Wi-Fi: "),
              std::string::npos);
    EXPECT_TRUE(
        lines[2].ends_with(" WARN quorvantelis_daemon: Failed to restore the DNS settings of adapter "
                           "Conex\xC3\xA3o Local* 10: exit code: 1\n"));

    // The next restore runs only what is left; once it is through, the snapshot is empty.
    runner.calls.clear();
    runner.replies.clear();
    EXPECT_TRUE(restore_adapter_dns(runner, true, true, snapshot).has_value());
    EXPECT_EQ(runner.calls, (std::vector<Call>{powershell(wifi_reset), powershell(lan_reset)}));
    EXPECT_TRUE(snapshot.empty());
  }
}

TEST_F(AdapterDnsLog, AFailedResetOfEveryAdapterIsReportedAndRunsAgainNextTime) {
  FakeRunner runner;
  runner.reply(kResetAllScript, printed("", 1));
  std::vector<DnsSnapshotEntry> snapshot;
  const auto first = restore_adapter_dns(runner, true, true, snapshot);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().adapters.empty());
  EXPECT_EQ(first.error().message(), "Não foi possível restaurar o DNS dos adaptadores ativos");
  log::flush();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(
      " WARN quorvantelis_daemon: Failed to reset the DNS settings of the adapters that are up: exit code: 1\n"));
  runner.replies.clear();
  EXPECT_TRUE(restore_adapter_dns(runner, true, true, snapshot).has_value());
  EXPECT_EQ(runner.calls, (std::vector<Call>{powershell(kResetAllScript), powershell(kResetAllScript)}));
}

TEST_F(AdapterDnsLog, RestoreChangesNothingUnlessThisElevatedDaemonRedirected) {
  const std::vector<DnsSnapshotEntry> stored{{"Ethernet", {"8.8.8.8"}, true}};
  for (const auto& [is_root, redirected] : {std::pair{false, true}, {true, false}, {false, false}}) {
    FakeRunner runner;
    auto snapshot = stored;
    EXPECT_TRUE(restore_adapter_dns(runner, is_root, redirected, snapshot).has_value());
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_EQ(snapshot, stored);
  }
  FakeRunner runner;
  std::vector<DnsSnapshotEntry> empty;
  EXPECT_TRUE(restore_adapter_dns(runner, true, false, empty).has_value());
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
  std::vector<DnsSnapshotEntry> snapshot{{"O'Brien LAN", {"8.8.8.8"}, true},
                                         {"Wi-Fi\xE2\x80\x99; Restart-Computer; \xE2\x80\x98", {}, false}};
  EXPECT_TRUE(restore_adapter_dns(runner, true, true, snapshot).has_value());
  EXPECT_EQ(runner.calls,
            (std::vector<Call>{
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'O''Brien LAN' -ServerAddresses @('8.8.8.8')"),
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi\xE2\x80\x99\xE2\x80\x99; "
                           "Restart-Computer; \xE2\x80\x98\xE2\x80\x98' -ResetServerAddresses")}));
}

TEST_F(AdapterDnsLog, AdapterLeftPointingAtLoopbackIsResetNotRestored) {
  // A daemon that ended with the adapters redirected leaves 127.0.0.1 as their static server.
  FakeRunner runner;
  runner.reply(kSnapshotScript, printed("Ethernet|2|127.0.0.1\r\nWi-Fi|2|::1, 192.168.1.1\r\n"));
  auto snapshot = take_dns_snapshot(runner).value();
  runner.calls.clear();
  EXPECT_TRUE(restore_adapter_dns(runner, true, true, snapshot).has_value());
  EXPECT_EQ(runner.calls,
            (std::vector<Call>{
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses"),
                powershell("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('192.168.1.1')")}));
}

}  // namespace
}  // namespace qv::smartdns

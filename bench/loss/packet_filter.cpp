/*
 * Builds one nftables table that drops and counts UDP datagrams, and drives it by running the nft
 * program for each step. Installing loads the counters, an empty set of ports and any random drops
 * at once; a burst then only adds ports to the set, and reading the counters parses nft's JSON.
 * The table lives in the kernel, so the object holds nothing but the duty to delete it, and
 * failures come back as texts.
 */
#include "loss/packet_filter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "platform/process_launcher.hpp"

namespace qv::bench::loss {
namespace {

constexpr std::string_view kTable = "qv_loss";

// `what` names the step in the error text (nft's own message goes to the null device with its stderr).
Result<std::string, std::string> nft(std::string_view what, const std::vector<std::string>& args) {
  const auto done = platform::run_process("nft", args, {.timeout = std::chrono::seconds(10)});
  if (!done) {
    return err(fmt::format("nft ({}): {}", what, done.error().message()));
  }
  if (done->exit_code != 0) {
    return err(fmt::format("nft ({}) exited with {}", what, done->exit_code.value_or(-1)));
  }
  return done->stdout_bytes;
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
  return fmt::format("{{ {} }}", fmt::join(ports, ", "));
}

Result<WireCount, std::string> counter(std::string_view name) {
  auto listed = nft("reading a counter", {"-j", "list", "counter", "inet", std::string(kTable), std::string(name)});
  if (!listed) {
    return err(listed.error());
  }
  const auto parsed = nlohmann::json::parse(*listed, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("nftables")) {
    return err(fmt::format("nft printed no counter {}", name));
  }
  // nft lists its own metainfo in the same array, so items without a counter are passed over until
  // the first that has one.
  for (const auto& item : parsed["nftables"]) {
    if (item.contains("counter")) {
      return WireCount{item["counter"].value("packets", std::uint64_t{0}),
                       item["counter"].value("bytes", std::uint64_t{0})};
    }
  }
  return err(fmt::format("nft printed no counter {}", name));
}

}  // namespace

Result<PacketFilter, std::string> PacketFilter::install(const FilterPorts& ports, std::uint32_t loss_permille,
                                                        std::string_view adapter_name) {
  const std::string tunnel = port_list(ports.tunnel);
  std::string drops;
  if (loss_permille > 0) {
    std::vector<std::uint16_t> all = ports.tunnel;
    all.push_back(ports.plain);
    // Each port and direction gets a rule with its own random draw: a loss of 20 permille drops
    // the draws 0 to 19 out of 0 to 999, which is 2 %. One route's loss thus says nothing about
    // the other's.
    for (const std::uint16_t port : all) {
      for (const char* direction : {"dport", "sport"}) {
        drops += fmt::format("    udp {} {} numgen random mod 1000 < {} drop\n", direction, port, loss_permille);
      }
    }
  }
  // The order within the chain matters: a drop ends a packet's way through the rules, so the
  // counters come first and include what is lost. oifname compares names, so the adapter need not
  // exist yet.
  const std::string ruleset = fmt::format(
      "table inet {table} {{\n"
      "  counter tunnel {{}}\n"
      "  counter plain {{}}\n"
      "  counter elsewhere {{}}\n"
      "  set burst {{ type inet_service; flags timeout; }}\n"
      "  chain in {{\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    udp dport {tunnel} counter name \"tunnel\"\n"
      "    udp sport {tunnel} counter name \"tunnel\"\n"
      "    udp dport {plain} counter name \"plain\"\n"
      "    udp sport {plain} counter name \"plain\"\n"
      "    udp dport @burst drop\n"
      "    udp sport @burst drop\n"
      "{drops}"
      "  }}\n"
      "  chain out {{\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    oifname != {{ \"lo\", \"{adapter}\" }} counter name \"elsewhere\"\n"
      "  }}\n"
      "}}\n",
      fmt::arg("table", kTable), fmt::arg("tunnel", tunnel), fmt::arg("plain", ports.plain), fmt::arg("drops", drops),
      fmt::arg("adapter", adapter_name));
  if (auto done = nft("installing the rules", {ruleset}); !done) {
    return err(done.error());
  }
  // Moving the object leaves installed_ false behind, so only the last holder deletes the table.
  return PacketFilter();
}

PacketFilter::~PacketFilter() {
  if (installed_) {
    (void)nft("removing the rules", {"delete", "table", "inet", std::string(kTable)});
  }
}

Result<void, std::string> PacketFilter::burst(const std::vector<std::uint16_t>& ports,
                                              std::chrono::milliseconds length) const {
  std::vector<std::string> elements;
  for (const std::uint16_t port : ports) {
    // The kernel removes each element when its timeout ends, so a burst of 150 ms needs no second
    // call to stop it.
    elements.push_back(fmt::format("{} timeout {}ms", port, length.count()));
  }
  auto done = nft("starting a burst", {"add", "element", "inet", std::string(kTable), "burst",
                                       fmt::format("{{ {} }}", fmt::join(elements, ", "))});
  if (!done) {
    return err(done.error());
  }
  return {};
}

Result<WireCounts, std::string> PacketFilter::counts() const {
  WireCounts counts;
  // Each counter is read by an nft run of its own, so the three values are not from the same
  // instant. They count from the installation on, and a span is the difference of two readings.
  for (auto [name, slot] : {std::pair{"tunnel", &counts.tunnel}, std::pair{"plain", &counts.plain},
                            std::pair{"elsewhere", &counts.elsewhere}}) {
    auto read = counter(name);
    if (!read) {
      return err(read.error());
    }
    *slot = *read;
  }
  return counts;
}

}  // namespace qv::bench::loss

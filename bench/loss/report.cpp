/*
 * Turns the outcomes of the cases into printed tables, goals and a list of problems. Each figure
 * is made by looking up cases by mode, trouble and rate and adding their JSON to a sum, which may
 * pool several runs, before any loss, percentile or ratio is worked out. A failed case has null
 * data and is treated as absent, so a row or goal then does without it. Nothing is written back to
 * the outcomes.
 */
#include "loss/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv::bench::loss {
namespace {

using json = nlohmann::json;

// Only turns a reaction time into ticks for the text: 500 ms is shown as 2.5 ticks. It does not
// set the period, so it has to follow the loop's.
constexpr double kTickMs = 200.0;  // the keepalive loop's period, which runs the policy
// The modes whose policy timeline is printed. find() compares the text exactly, so a name that
// fits no case prints nothing.
constexpr std::string_view kDuplicatingModes[] = {"default", "adaptive"};

// One path of one row: the sums over the cases it pools.
struct PathFigures {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t repeated = 0;
  double predicted_lost = 0;  // expected datagrams lost; negative when there is no prediction
  std::vector<double> rtt_us;
  std::uint64_t wire_bytes = 0;
  std::uint64_t game_bytes = 0;  // both ways

  // The prediction is weighted by the datagrams sent: 10000 at 0.04 and 30000 at 0.08 add up to
  // 2800 expected losses, 0.07 of the whole. game_each_way is doubled because the wire bytes cover
  // both directions.
  void add(const json& path, std::uint64_t wire, std::uint64_t game_each_way) {
    const auto sent_here = path["sent"].get<std::uint64_t>();
    sent += sent_here;
    delivered += path["delivered"].get<std::uint64_t>();
    repeated += path["repeated"].get<std::uint64_t>();
    const double predicted = path["predicted_loss"].get<double>();
    // One case without a prediction makes the sum negative for good, since a partial one would be
    // set against the losses of all the pooled cases.
    predicted_lost =
        predicted < 0 || predicted_lost < 0 ? -1.0 : predicted_lost + predicted * static_cast<double>(sent_here);
    const auto& samples = path["rtt_us"];
    rtt_us.insert(rtt_us.end(), samples.begin(), samples.end());
    wire_bytes += wire;
    game_bytes += 2 * game_each_way;
  }
  // Unsigned, so delivered must not exceed sent; repeated answers are kept in a count of their
  // own.
  std::uint64_t lost() const { return sent - delivered; }
  double loss() const { return sent == 0 ? 0.0 : static_cast<double>(lost()) / static_cast<double>(sent); }
  std::optional<double> predicted() const {
    if (predicted_lost < 0 || sent == 0) {
      return std::nullopt;
    }
    return predicted_lost / static_cast<double>(sent);
  }
  // Sorts the samples in place, which is why it is not const. The index is rounded down without
  // interpolation: with 1000 samples, 0.99 of 999 is 989.01, so the sample at index 989 is given.
  double percentile(double q) {
    if (rtt_us.empty()) {
      return 0;
    }
    std::sort(rtt_us.begin(), rtt_us.end());
    return rtt_us[static_cast<std::size_t>(q * static_cast<double>(rtt_us.size() - 1))];
  }
  double wire_per_game_byte() const {
    return game_bytes == 0 ? 0.0 : static_cast<double>(wire_bytes) / static_cast<double>(game_bytes);
  }
};

// A failed case counts as not found. The pointer leads into `outcomes` and holds as long as that
// vector is unchanged.
const json* find(const std::vector<CaseOutcome>& outcomes, std::string_view mode, std::string_view trouble, int rate) {
  for (const CaseOutcome& outcome : outcomes) {
    if (outcome.id.mode == mode && outcome.id.trouble == trouble && outcome.id.rate == rate &&
        !outcome.data.is_null()) {
      return &outcome.data;
    }
  }
  return nullptr;
}

// `path` is "tunnel" or "plain".
void add_path(PathFigures& figures, const json& data, const std::string& path) {
  // The wire key is made from the path's name, "tunnel_udp_bytes" or "plain_udp_bytes", while the
  // game bytes are one figure for both paths.
  figures.add(data[path], data["wire"][path + "_udp_bytes"].get<std::uint64_t>(),
              data["game_bytes_each_way"].get<std::uint64_t>());
}

PathFigures path_of(const json& data, const std::string& path) {
  PathFigures figures;
  add_path(figures, data, path);
  return figures;
}

// The plain path of a trouble at some rates, pooled over the cases of every mode (each ran its own baseline).
PathFigures plain_of(const std::vector<CaseOutcome>& outcomes, std::string_view trouble, std::span<const int> rates) {
  PathFigures figures;
  for (const auto mode : kModes) {
    for (const int rate : rates) {
      // A missing case adds nothing, so after a failure or with --only the baseline rests on fewer
      // runs.
      if (const json* data = find(outcomes, mode, trouble, rate)) {
        add_path(figures, *data, "plain");
      }
    }
  }
  return figures;
}

std::string percent(double fraction) { return fmt::format("{:.3f}", 100.0 * fraction); }

// `figures` comes by value because percentile() sorts it. `data` is null for a plain row, which
// has no parity or policy to show.
void print_row(std::string_view trouble, std::string_view path, PathFigures figures, const json* data) {
  const auto predicted = figures.predicted();
  const std::string predicted_text = predicted ? percent(*predicted) : "-";
  // With nothing predicted lost, a ratio would divide by zero. 400 losses expected and 500
  // measured give 1.25.
  const std::string ratio = predicted && *predicted > 0 ? fmt::format("{:.2f}", figures.loss() / *predicted) : "-";
  std::string rebuilt = "-";
  std::string policy = "";
  if (data) {
    rebuilt =
        fmt::format("{}+{}", (*data)["relay_rebuilt"].get<std::uint64_t>(), (*data)["rebuilt"].get<std::uint64_t>());
    const double sent = static_cast<double>(figures.sent);
    policy = fmt::format("{:5.1f} {:5.1f} {:4}", 100.0 * (*data)["sent_on_both_routes"].get<double>() / sent,
                         100.0 * (*data)["sent_with_parity"].get<double>() / sent,
                         (*data)["primary_switches"].get<std::uint64_t>());
  }
  std::printf("%-19s %-9s %6llu %6llu %5llu %7s %7s %6s %8.1f %8.1f %8.1f %4llu %9s %6.2f %s\n",
              std::string(trouble).c_str(), std::string(path).c_str(), static_cast<unsigned long long>(figures.sent),
              static_cast<unsigned long long>(figures.delivered), static_cast<unsigned long long>(figures.lost()),
              percent(figures.loss()).c_str(), predicted_text.c_str(), ratio.c_str(), figures.percentile(0.50),
              figures.percentile(0.99), figures.percentile(0.999), static_cast<unsigned long long>(figures.repeated),
              rebuilt.c_str(), figures.wire_per_game_byte(), policy.c_str());
}

void print_tables(const std::vector<CaseOutcome>& outcomes, std::chrono::seconds measure) {
  for (const int rate : kRates) {
    std::printf(
        "\nLoss through the tunnel: %d game datagrams/s of 100 bytes, %llds per row (%llds at 2 %%); loss per route "
        "and per direction; the plain row pools the baseline of every mode's run\n",
        rate, static_cast<long long>(measure.count()),
        static_cast<long long>(measure.count() * find_trouble("2")->length_factor));
    std::printf("%-19s %-9s %6s %6s %5s %7s %7s %6s %8s %8s %8s %4s %9s %6s %5s %5s %4s\n", "trouble", "path", "sent",
                "deliv", "lost", "loss%", "indep%", "ratio", "p50 us", "p99 us", "p99.9 us", "dups", "rebuilt",
                "wire/B", "both%", "par%", "sw");
    for (const auto& trouble : troubles()) {
      // The label stands on the plain row alone; the tunnel rows below leave that column blank.
      // The single rate is wrapped in an array because plain_of() takes a list of rates to pool.
      print_row(trouble.label, "plain UDP", plain_of(outcomes, trouble.id, std::array{rate}), nullptr);
      for (const auto mode : kModes) {
        if (const json* data = find(outcomes, mode, trouble.id, rate)) {
          print_row("", mode, path_of(*data, "tunnel"), data);
        } else {
          std::printf("%-19s %-9s (no result)\n", "", std::string(mode).c_str());
        }
      }
    }
  }
  std::printf(
      "\nindep%%: the round-trip loss that independent losses predict for each datagram as it was sent (both "
      "routes p*p, one route with parity p*(1-(1-p)^4), one route p, per direction); ratio: measured / "
      "predicted; dups: answers handed to the game twice; rebuilt: datagrams rebuilt from parity by the relays "
      "(on the way out) + by the tunnel (answers on the way back); "
      "wire/B: UDP payload bytes to and from the relays (heartbeats included) per game byte, both ways; "
      "both%% / par%%: datagrams sent on both routes / with parity; sw: primary route switches\n");
}

// Both rates pooled.
PathFigures pooled_tunnel(const std::vector<CaseOutcome>& outcomes, std::string_view mode, std::string_view trouble) {
  // Sums before dividing, so the loss is that of all datagrams together and the rate that sends
  // more weighs more. An absent run leaves the other rate to stand alone.
  PathFigures figures;
  for (const int rate : kRates) {
    if (const json* data = find(outcomes, mode, trouble, rate)) {
      add_path(figures, *data, "tunnel");
    }
  }
  return figures;
}

// The measured loss is set against what independent losses predict, not against plain UDP, so
// losses that come together raise the ratio above 1. A datagram sent on both routes at 2 % is
// predicted to be lost at 1 - (1 - 0.0004)^2, about 0.080 %, which puts the goal near 0.120 %.
void print_loss_goal(const std::vector<CaseOutcome>& outcomes, std::string_view mode) {
  const PathFigures tunnel = pooled_tunnel(outcomes, mode, "2");
  const PathFigures plain = plain_of(outcomes, "2", kRates);
  const auto predicted = tunnel.predicted();
  if (!predicted || tunnel.sent == 0) {
    std::printf("  %s at 2 %%: no result\n", std::string(mode).c_str());
    return;
  }
  std::printf(
      "  %s at 2 %% per route: delivered round-trip loss %s %% (%llu of %llu), independence %s %%: ratio %.2f "
      "(goal <= 1.5); plain UDP %s %% (%llu of %llu)\n",
      std::string(mode).c_str(), percent(tunnel.loss()).c_str(), static_cast<unsigned long long>(tunnel.lost()),
      static_cast<unsigned long long>(tunnel.sent), percent(*predicted).c_str(), tunnel.loss() / *predicted,
      percent(plain.loss()).c_str(), static_cast<unsigned long long>(plain.lost()),
      static_cast<unsigned long long>(plain.sent));
}

void print_overhead_goal(const std::vector<CaseOutcome>& outcomes) {
  const PathFigures fec = pooled_tunnel(outcomes, "fec", "2");
  // The default mode's tunnel, not the plain UDP path.
  const PathFigures plain_tunnel = pooled_tunnel(outcomes, "default", "2");
  if (fec.game_bytes == 0 || plain_tunnel.game_bytes == 0) {
    return;
  }
  // The goal counts the bytes beyond the game's own; the ratio to the same tunnel without parity shows what
  // parity alone costs, the packet headers set apart.
  const double wire = fec.wire_per_game_byte();
  // The goal is set against wire - 1.0: 1.90 bytes per game byte are 0.90 of overhead.
  std::printf(
      "  fec at 2 %%: %.2f UDP bytes on the wire per game byte, %.2f of them overhead (goal <= 1.3); parity "
      "against the same tunnel without it (default at 2 %%, %.2f per game byte): %.2f x\n",
      wire, wire - 1.0, plain_tunnel.wire_per_game_byte(), wire / plain_tunnel.wire_per_game_byte());
}

// Needs two runs of the same mode and rate, the one with bursts and the one without trouble,
// because the p99 goal is the ratio between them.
void print_burst_goal(const std::vector<CaseOutcome>& outcomes, std::string_view mode, int rate) {
  const json* data = find(outcomes, mode, "bursts", rate);
  const json* clean = find(outcomes, mode, "0", rate);
  if (!data || !clean || !data->contains("bursts")) {
    std::printf("  %s, %d/s: no result\n", std::string(mode).c_str(), rate);
    return;
  }
  const json& bursts = (*data)["bursts"];
  const auto starts = bursts["starts_ms"].get<std::vector<double>>();
  const auto lost = bursts["tunnel_lost"].get<std::vector<std::uint64_t>>();
  const json& reaction = bursts["reaction"];
  std::string reacted = "never reacted";
  // Stays empty when no burst started after the reaction, which is different from later bursts
  // that lost 0.
  std::optional<std::uint64_t> worst_after;
  if (!reaction.is_null() && !starts.empty()) {
    const double after_ms = reaction["after_ms"].get<double>();
    reacted = fmt::format("reacted after {:.1f} ticks ({:.0f} ms): {}", after_ms / kTickMs, after_ms,
                          reaction["how"].get<std::string>());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // after_ms counts from the first burst's start. With that at 5000 ms and a reaction after
      // 500 ms, only bursts starting from 5500 ms on count; one already under way is left out.
      // starts and lost share their index.
      if (starts[k] >= starts[0] + after_ms) {
        worst_after = std::max(worst_after.value_or(0), lost[k]);
      }
    }
  }
  PathFigures burst_tunnel = path_of(*data, "tunnel");
  PathFigures clean_tunnel = path_of(*clean, "tunnel");
  const double p99 = burst_tunnel.percentile(0.99);
  const double clean_p99 = clean_tunnel.percentile(0.99);
  std::printf("  %s, %d/s, bursts on route %s: %s; lost per burst [%s], plain UDP [%s]; ", std::string(mode).c_str(),
              rate, bursts["route"].get<std::string>().c_str(), reacted.c_str(),
              fmt::format("{}", fmt::join(lost, " ")).c_str(),
              fmt::format("{}", fmt::join(bursts["plain_lost"].get<std::vector<std::uint64_t>>(), " ")).c_str());
  if (worst_after) {
    std::printf("after the reaction at most %llu per burst (goal <= 1); ",
                static_cast<unsigned long long>(*worst_after));
  } else {
    std::printf("no burst after the reaction; ");
  }
  // The plain path of the same two runs shows how much of a difference in the tail is the machine's.
  PathFigures burst_plain = path_of(*data, "plain");
  PathFigures clean_plain = path_of(*clean, "plain");
  std::printf("p99 %.1f us against %.1f us clean: ratio %.2f (goal <= 1.5; plain UDP in the same runs %.2f)\n", p99,
              clean_p99, p99 / clean_p99, burst_plain.percentile(0.99) / clean_plain.percentile(0.99));
}

// The policy's changes from the first burst on, relative to its start.
void print_burst_timeline(const std::vector<CaseOutcome>& outcomes, std::string_view mode, int rate) {
  const json* data = find(outcomes, mode, "bursts", rate);
  if (!data || !data->contains("bursts") || (*data)["bursts"]["starts_ms"].empty()) {
    return;
  }
  const double first = (*data)["bursts"]["starts_ms"][0].get<double>();
  std::string line;
  // Each entry is an array: the time in ms, a text, whether both routes are used and whether
  // parity is. With the first burst at 5000 ms, a change at 5420 ms is printed as +0.42s.
  for (const auto& change : (*data)["decisions"]) {
    const double at = change[0].get<double>() - first;
    // Changes made before the first burst cannot be an answer to it.
    if (at < 0) {
      continue;
    }
    line += fmt::format(" +{:.2f}s {}{}{};", at / 1000.0, change[1].get<std::string>(),
                        change[2].get<bool>() ? " both" : "", change[3].get<bool>() ? " parity" : "");
  }
  std::printf("    %s, %d/s policy from the first burst:%s\n", std::string(mode).c_str(), rate,
              line.empty() ? " no change" : line.c_str());
}

void print_goals(const std::vector<CaseOutcome>& outcomes) {
  std::printf("\nGoals (measured in this run; both rates pooled where not said otherwise)\n");
  print_loss_goal(outcomes, "always");
  print_loss_goal(outcomes, "fec");
  print_overhead_goal(outcomes);
  for (const auto mode : kModes) {
    for (const int rate : kRates) {
      print_burst_goal(outcomes, mode, rate);
    }
  }
  for (const auto mode : kDuplicatingModes) {
    for (const int rate : kRates) {
      print_burst_timeline(outcomes, mode, rate);
    }
  }
  // These sums run over every case that has data, whatever its trouble, so the row count printed
  // with them tells how much a 0 covers.
  std::uint64_t repeated = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t elsewhere = 0;
  std::size_t rows = 0;
  for (const CaseOutcome& outcome : outcomes) {
    if (!outcome.data.is_null()) {
      repeated += outcome.data["tunnel"]["repeated"].get<std::uint64_t>();
      unreadable += outcome.data["tunnel"]["unreadable"].get<std::uint64_t>();
      elsewhere += outcome.data["wire"]["elsewhere_packets"].get<std::uint64_t>();
      ++rows;
    }
  }
  std::printf("  duplicates handed to the game: %llu over %zu runs (goal 0); answers not as sent: %llu\n",
              static_cast<unsigned long long>(repeated), rows, static_cast<unsigned long long>(unreadable));
  std::printf("  packets out through an interface other than lo and the tunnel adapter: %llu (goal 0)\n",
              static_cast<unsigned long long>(elsewhere));
}

void print_problems(const std::vector<CaseOutcome>& outcomes) {
  for (const CaseOutcome& outcome : outcomes) {
    if (outcome.data.is_null()) {
      std::printf("  %s failed: %s\n", case_text(outcome.id).c_str(), outcome.error.c_str());
      // Null data has no warnings to read, so the loop must not go on to them.
      continue;
    }
    for (const auto& warning : outcome.data["warnings"]) {
      std::printf("  %s logged: %s\n", case_text(outcome.id).c_str(), warning.get<std::string>().c_str());
    }
  }
}

}  // namespace

// The problems come last, so failed cases stand right below the goals that had to do without them.
void print_report(const std::vector<CaseOutcome>& outcomes, std::chrono::seconds measure) {
  print_tables(outcomes, measure);
  print_goals(outcomes);
  print_problems(outcomes);
}

}  // namespace qv::bench::loss

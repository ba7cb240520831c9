// Cost of the desktop engine's per-cycle readers beside the least work that does the same job:
//   (a) a registry scan over the real /proc process list against a bare /proc walk that reads each
//       executable's name, and a scan of a fixed 500-process list (goal: well under 1 ms);
//   (b) both netstat readers on a 5,000-line table against a plain split of that text into lines and
//       tokens.
// Goal: each ratio <= 2x.

#include <dirent.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/netstat_parsers.hpp"
#include "desktop/scanner.hpp"
#include "fastest_runs.hpp"
#include "platform/process_list.hpp"
#include "support/benchmark_main.hpp"
#include "testing/fake_process_list.hpp"

namespace {

using namespace qv;

// The scanner and the two netstat parsers are timed next to hand-written loops that do the bare
// minimum on the same kind of input. SummaryReporter inherits the fastest CPU time per benchmark
// name, and print_summary divides reader by baseline and turns the outcome into the exit code. It
// finds the times by name, so renaming a benchmark means changing the summary too, and a name that
// has not run makes the lookup throw.
void BM_ScanProcFs(benchmark::State& state) {
  auto scanner = desktop::GameScanner::empty(platform::system_process_list());
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner->scan(40, 30, 2, 0.0f));
  }
}
BENCHMARK(BM_ScanProcFs)->Repetitions(5);

void BM_BareProcWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t names = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
      // Process directories are named by their id, so an entry that does not start with a digit
      // ("self", "meminfo", "..") is passed over.
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
        continue;
      }
      std::array<char, 4096> target;
      const std::string link = std::string("/proc/") + entry->d_name + "/exe";
      // readlink adds no terminating zero and returns -1 when the link cannot be read, as for
      // kernel threads. Such entries cost the call but are not counted.
      const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
      names += length > 0 ? 1 : 0;
    }
    ::closedir(proc);
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_BareProcWalk)->Repetitions(5);

void BM_ScanFixed500(benchmark::State& state) {
  std::vector<platform::ProcessEntry> entries;
  for (std::uint32_t pid = 1; pid <= 500; ++pid) {
    // Ten of the 500 entries are games: 100, 200 up to 500 are cs2.exe, and 50, 150 up to 450 are
    // Valorant.exe.
    const bool game = pid % 50 == 0;
    entries.push_back({pid, game ? (pid % 100 == 0 ? "cs2.exe" : "Valorant.exe") : fmt::format("Service{}.exe", pid)});
  }
  auto scanner = desktop::GameScanner::empty(std::make_shared<testing::FakeProcessList>(entries));
  scanner->toggle("valorant");
  scanner->set_game_metrics("cs2", false, "r", 50, 30, 40, "203.0.113.5");
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner->scan(40, 30, 2, 0.0f));
  }
}
BENCHMARK(BM_ScanFixed500)->Repetitions(5);

std::string netstat_table(std::string_view proto) {
  std::string text =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  // Process ids cycle through 1000 to 1039 and local ports run from 1024 to 6023. In the UDP table
  // every third line, starting with the first, has the wildcard peer *:*, which makes 1667 of
  // 5000.
  for (int i = 0; i < 5000; ++i) {
    const int pid = 1000 + i % 40;
    if (proto == "UDP") {
      text += i % 3 == 0 ? fmt::format("  UDP    0.0.0.0:{}            *:*                                    {}\r\n",
                                       1024 + i, pid)
                         : fmt::format("  UDP    192.168.0.20:{}     203.0.{}.{}:27015                      {}\r\n",
                                       1024 + i, i % 200, i % 250, pid);
    } else {
      text += fmt::format("  TCP    192.168.0.20:{}     198.51.{}.{}:443       ESTABLISHED     {}\r\n", 1024 + i,
                          i % 200, i % 250, pid);
    }
  }
  return text;
}

// Lines and their tokens, nothing else: the least any reader of the table has to do.
void plain_split(benchmark::State& state, const std::string& text) {
  std::vector<std::string_view> tokens;
  for (auto _ : state) {
    std::size_t count = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // clear() keeps the vector's capacity, so after the first lines the baseline no longer pays
      // for allocation.
      tokens.clear();
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
          ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
          ++i;
        }
        // Blanks at the end of a line leave `i` equal to `start`, and no empty token is stored.
        if (i > start) {
          tokens.push_back(line.substr(start, i - start));
        }
      }
      count += tokens.size();
      // A last line without a newline ends here. Going on would wrap end + 1 to 0, remove nothing
      // and loop forever.
      if (end == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(end + 1);
    }
    benchmark::DoNotOptimize(count);
  }
}

void BM_NetstatUdp(benchmark::State& state) {
  const auto text = netstat_table("UDP");
  for (auto _ : state) {
    // Process 1007 owns the lines where i % 40 is 7: 125 of the 5000, of which 41 have the
    // wildcard peer and 84 a real one.
    benchmark::DoNotOptimize(desktop::parse_netstat_udp(text, 1007));
  }
}
BENCHMARK(BM_NetstatUdp)->Repetitions(5);

// The table is built as an argument, before plain_split enters its timed loop.
void BM_SplitUdp(benchmark::State& state) { plain_split(state, netstat_table("UDP")); }
BENCHMARK(BM_SplitUdp)->Repetitions(5);

void BM_NetstatTcp(benchmark::State& state) {
  const auto text = netstat_table("TCP");
  for (auto _ : state) {
    benchmark::DoNotOptimize(desktop::parse_netstat_tcp_peers(text));
  }
}
BENCHMARK(BM_NetstatTcp)->Repetitions(5);

void BM_SplitTcp(benchmark::State& state) { plain_split(state, netstat_table("TCP")); }
BENCHMARK(BM_SplitTcp)->Repetitions(5);

class SummaryReporter : public qv::bench::FastestRunsReporter {
 public:
  int print_summary() const {
    constexpr double kGoal = 2.0;
    bool met = true;
    const auto ratio = [&](const char* label, const char* measured, const char* baseline) {
      // Both times come from the same run, so the machine's speed largely cancels out: 300 us
      // against 200 us gives 1.50x, inside the goal.
      const double value = cpu_ns(measured) / cpu_ns(baseline);
      // Once a ratio misses the goal, `met` stays false whatever the later ones show.
      met = met && value <= kGoal;
      std::printf("  %-34s %8.1f us vs %8.1f us  ratio %.2fx\n", label, cpu_ns(measured) / 1000,
                  cpu_ns(baseline) / 1000, value);
    };
    std::printf("\nagainst the baseline of the same run (goal <= %.1fx)\n", kGoal);
    ratio("scan (/proc) vs bare /proc walk", "BM_ScanProcFs", "BM_BareProcWalk");
    ratio("netstat UDP reader vs plain split", "BM_NetstatUdp", "BM_SplitUdp");
    ratio("netstat TCP reader vs plain split", "BM_NetstatTcp", "BM_SplitTcp");
    // Judged by an absolute limit instead of a ratio: nanoseconds / 1000 gives microseconds, and
    // 1000 of those are 1 ms.
    const double fixed_us = cpu_ns("BM_ScanFixed500") / 1000;
    met = met && fixed_us < 1000;
    std::printf("  %-34s %8.1f us per call (goal well under 1000 us)\n", "scan of a fixed 500-process list", fixed_us);
    std::printf("goals %s\n", met ? "met" : "NOT met");
    // Becomes the exit code through run_with_summary, so a script can tell a missed goal from the
    // status alone.
    return met ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return qv::bench::run_benchmark_program(argc, argv,
                                          {.summary = [&] { return reporter.print_summary(); }, .reporter = &reporter});
}

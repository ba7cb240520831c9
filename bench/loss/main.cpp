// What the tunnel delivers when the paths to the relays lose packets: every redundancy mode under random
// loss on both routes, bursts on one route and unequal delay, against plain UDP behind the same loss.
// As root, each case runs in a network namespace of its own with only lo (the program runs itself again
// under `unshare -n`), several cases at once; without root it says so and measures nothing.
//   loss_bench [--seconds=N] [--parallel=K] [--only=TEXT]   all cases (or those whose name holds TEXT), then
//                                                          the tables and the goals
//   loss_bench --case=<mode>/<trouble>/<rate> [--seconds=N] one case, inside its namespace; prints its JSON
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/decimal.hpp"
#include "loss/case_run.hpp"
#include "loss/loss_cases.hpp"
#include "loss/report.hpp"
#include "platform/process_launcher.hpp"
#include "support/private_netns.hpp"

namespace {

using namespace qv;
using namespace qv::bench::loss;

// The program plays two parts. Without --case it is the driver: run_all_cases selects the cases,
// and its runner threads start the program again, one process per case, through
// run_case_in_namespace. That child takes the --case branch, measures in run_one_case and prints
// its JSON behind this mark, by which the driver finds it among other output. A case that fails
// becomes an outcome with null data and an error text, so the report still receives an entry for
// it.
constexpr std::string_view kResultMark = "RESULT ";

// A set `one_case` selects the child's part. An empty `only` keeps all cases.
struct Arguments {
  std::optional<std::string> one_case;
  std::chrono::seconds measure{30};
  unsigned parallel = 8;
  std::string only;
};

// For "--seconds=45" and "--seconds=" this gives "45". An option with nothing after the equals
// sign gives an empty text, not nullopt; an argument shorter than the option simply does not
// match.
std::optional<std::string_view> value_of(std::string_view argument, std::string_view option) {
  if (argument.substr(0, option.size()) != option) {
    return std::nullopt;
  }
  return argument.substr(option.size());
}

// One unknown argument or unusable number rejects the whole command line. When an option is
// repeated, the last one counts.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (auto text = value_of(argument, "--case=")) {
      arguments.one_case = std::string(*text);
    } else if (auto seconds = value_of(argument, "--seconds=")) {
      const auto value = parse_decimal(*seconds, 3600);
      if (!value || *value < 10) {
        return std::nullopt;  // shorter runs hold too few bursts to say anything
      }
      arguments.measure = std::chrono::seconds(*value);
    } else if (auto parallel = value_of(argument, "--parallel=")) {
      const auto value = parse_decimal(*parallel, 64);
      if (!value || *value == 0) {
        return std::nullopt;
      }
      arguments.parallel = static_cast<unsigned>(*value);
    } else if (auto only = value_of(argument, "--only=")) {
      arguments.only = std::string(*only);
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

int run_one_case(const Arguments& arguments) {
  const auto id = parse_case(*arguments.one_case);
  if (!id) {
    std::fprintf(stderr, "loss_bench: unknown case %s\n", arguments.one_case->c_str());
    return 2;
  }
  // A new network namespace starts with lo down, and the relays and the echo are reached over
  // loopback, so this has to come before run_case.
  if (!bench::bring_loopback_up()) {
    std::fprintf(stderr, "loss_bench: cannot bring lo up\n");
    return 1;
  }
  const auto outcome = run_case({*id, arguments.measure});
  if (!outcome) {
    std::fprintf(stderr, "loss_bench: %s: %s\n", arguments.one_case->c_str(), outcome.error().c_str());
    return 1;
  }
  // dump() without an indent writes the JSON on one line and escapes newlines inside strings, so
  // the driver can cut the result at the next newline.
  std::printf("%s%s\n", std::string(kResultMark).c_str(), outcome->dump().c_str());
  return 0;
}

CaseOutcome run_case_in_namespace(const CaseId& id, std::chrono::seconds base) {
  // The trouble must be a known one, as the lookup is dereferenced at once. The length factor is
  // applied here and the child gets the final time: a base of 30 s with a factor of 4 would give
  // --seconds=120 and a limit of 180 s.
  const auto measure = base * find_trouble(id.trouble)->length_factor;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(measure + std::chrono::seconds(60));
  const auto done = bench::run_self_in_private_netns(
      {"--case=" + case_text(id), "--seconds=" + std::to_string(measure.count())}, {.timeout = limit});
  if (!done) {
    return {id, nullptr, done.error().message()};
  }
  const std::string& out = done->stdout_bytes;
  // Searches from the end, so the last mark printed counts.
  const auto mark = out.rfind(kResultMark);
  // An exit code that is absent also compares unequal to 0, so such a run counts as failed and is
  // reported as -1.
  if (done->exit_code != 0 || mark == std::string::npos) {
    return {id, nullptr, fmt::format("exited with {} and no result", done->exit_code.value_or(-1))};
  }
  // With the mark at 10 and the newline at 50, the JSON starts at 17 and is 50 - 10 - 7 = 33
  // characters long.
  const auto end = out.find('\n', mark);
  // The final `false` turns exceptions off: broken JSON comes back as a discarded value. An
  // exception thrown here would escape the runner thread and end the program.
  auto parsed =
      nlohmann::json::parse(out.substr(mark + kResultMark.size(), end - mark - kResultMark.size()), nullptr, false);
  if (parsed.is_discarded()) {
    return {id, nullptr, "its result could not be read"};
  }
  return {id, std::move(parsed), {}};
}

bool nft_present() {
  const auto done = platform::run_process("nft", std::vector<std::string>{"--version"});
  return done && done->exit_code == 0;
}

int run_all_cases(const Arguments& arguments) {
  if (!bench::running_as_root()) {
    std::printf("loss_bench: needs root for network namespaces of its own; nothing measured\n");
    return 0;
  }
  if (!nft_present()) {
    std::printf(
        "loss_bench: nft is missing (Debian's nftables, installed by scripts/setup.sh bench); nothing measured\n");
    return 1;
  }
  std::vector<CaseId> cases;
  for (const CaseId& id : all_cases()) {
    // An empty text is found in every name. "always/2/" keeps that trouble at both rates.
    if (case_text(id).find(arguments.only) != std::string::npos) {
      cases.push_back(id);
    }
  }
  std::printf("loss_bench: %zu cases of %llds, %u at a time, each in a network namespace of its own\n", cases.size(),
              static_cast<long long>(arguments.measure.count()), arguments.parallel);
  std::fflush(stdout);

  // Sized before the threads start, so each runner writes its own element without a lock and the
  // report keeps the order of the cases, whichever finishes first.
  std::vector<CaseOutcome> outcomes(cases.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex print;
  std::vector<std::thread> runners;
  for (unsigned r = 0; r < std::min<std::size_t>(arguments.parallel, cases.size()); ++r) {
    runners.emplace_back([&] {
      // The atomic increment hands each index to exactly one runner, so a free runner takes the
      // next case whatever the others are doing.
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        outcomes[i] = run_case_in_namespace(cases[i], arguments.measure);
        // Locked only after the case has run, so the cases themselves stay parallel. Counting
        // under the lock makes the printed numbers rise in order.
        std::lock_guard lock(print);
        std::printf("  [%zu/%zu] %s%s\n", ++finished, cases.size(), case_text(cases[i]).c_str(),
                    outcomes[i].data.is_null() ? " failed" : "");
        std::fflush(stdout);
      }
    });
  }
  for (auto& runner : runners) {
    runner.join();
  }
  print_report(outcomes, arguments.measure);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: loss_bench [--seconds=N (>= 10)] [--parallel=K] [--only=TEXT] | --case=MODE/TROUBLE/RATE\n");
    return 2;
  }
  if (arguments->one_case) {
    // A case brings lo up and installs nftables drops in whatever namespace it runs in; outside a
    // private one, that would hit the machine's own network.
    if (!bench::in_private_netns()) {
      std::fprintf(stderr, "loss_bench: --case runs only inside the namespace the program makes for it\n");
      return 2;
    }
    return run_one_case(*arguments);
  }
  return run_all_cases(*arguments);
}

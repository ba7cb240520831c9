#pragma once
// The benchmark programs' summaries: a console reporter that also keeps each benchmark's fastest CPU time
// per iteration (over its repetitions), so a program can print its ratios against a baseline of the same
// run once everything has run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

class FastestRunsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration)
        continue;
      const std::string name = run_name(run);
      const auto cpu = cpu_ns_.try_emplace(name, run.GetAdjustedCPUTime()).first;
      cpu->second = std::min(cpu->second, run.GetAdjustedCPUTime());
      on_run(name, run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "BM_Name", or "BM_Name/arg" for a benchmark with arguments.
  static std::string run_name(const Run& run) {
    return run.run_name.args.empty() ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
  }
  double cpu_ns(const std::string& name) const { return cpu_ns_.at(name); }

 protected:
  virtual void on_run(const std::string& /*name*/, const Run& /*run*/) {}

 private:
  std::map<std::string, double> cpu_ns_;
};

}  // namespace qv::bench

#pragma once
// The main() of every Google Benchmark program: the log quietened, the benchmarks that the command line
// selects run (with `reporter`, or the console's when none is given), then the program's summary of its
// ratios against their goals, whose result is the exit code.

#include <benchmark/benchmark.h>

#include <functional>

#include "common/log.hpp"

namespace qv::bench {

struct BenchmarkProgram {
  std::function<int()> summary;
  benchmark::BenchmarkReporter* reporter = nullptr;
  // The handshakes' and tasks' INFO lines are noise between the benchmarks' own lines.
  log::Filter log_filter = *log::Filter::parse("warn");
};

inline int run_benchmark_program(int argc, char** argv, const BenchmarkProgram& program) {
  log::configure(program.log_filter, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (program.reporter)
    benchmark::RunSpecifiedBenchmarks(program.reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return program.summary();
}

}  // namespace qv::bench

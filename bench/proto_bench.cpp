// Cost of the tunnel protocol's per-packet operations: sealing and opening beside the raw keyed BLAKE3
// hash of the same bytes, the replay check and FEC. A global operator new counts allocations inside the
// timed loops, so "allocs/op" shows which operations allocate per packet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "blake3.h"
#include "fastest_runs.hpp"
#include "proto/fec.hpp"
#include "proto/packet.hpp"
#include "proto/replay_window.hpp"
#include "support/benchmark_main.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ cannot see that the replaced operator new below is malloc-based and warns on the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qv::proto;

const Key KEY{0x42, 0x17, 0x99};
const Ipv4Endpoint SERVER{{203, 0, 113, 7}, 27015};
constexpr std::int64_t PAYLOAD_SIZES[] = {0, 64, 200, 1452};

std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7);
  return payload;
}

// Runs `body` once per iteration and reports allocations per iteration.
template <class Body>
void measure(benchmark::State& state, Body&& body, std::int64_t packets_per_iteration = 1) {
  const std::uint64_t before = allocations.load();
  for (auto _ : state)
    body();
  const double allocs = static_cast<double>(allocations.load() - before);
  state.counters["allocs/op"] = allocs / static_cast<double>(state.iterations() * packets_per_iteration);
  state.SetItemsProcessed(state.iterations() * packets_per_iteration);
}

// The bare BLAKE3 keyed hash of a packet's 32 header bytes and payload: the floor for seal and open.
void BM_RawKeyedHash(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  std::uint8_t header[HEADER_SIZE] = {0x51, 0x56};
  std::uint8_t tag[TAG_SIZE];
  measure(state, [&] {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, KEY.data());
    blake3_hasher_update(&hasher, header, sizeof header);
    blake3_hasher_update(&hasher, payload.data(), payload.size());
    blake3_hasher_finalize(&hasher, tag, sizeof tag);
    benchmark::DoNotOptimize(tag);
  });
}

void BM_Seal(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  std::uint8_t out[MAX_PACKET];
  std::uint64_t seq = 1;
  measure(state, [&] {
    auto length = seal_packet(KEY, 7, seq++, 1'700'000'000'000'000, FLAG_DATA, SERVER, payload, out);
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(out);
  });
}

void BM_Open(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  std::uint8_t packet[MAX_PACKET];
  const std::size_t length = *seal_packet(KEY, 7, 1, 1, FLAG_DATA, SERVER, payload, packet);
  measure(state, [&] {
    auto opened = open_packet(KEY, std::span<const std::uint8_t>(packet, length));
    benchmark::DoNotOptimize(opened);
  });
}

// Sequence patterns of 4096 numbers: in order, neighbours swapped, every number twice.
std::vector<std::uint64_t> replay_pattern(int kind) {
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t i = 1; i <= 4096; ++i) {
    if (kind == 1) {
      seqs.push_back(i % 2 == 1 ? i + 1 : i - 1);
    } else {
      seqs.push_back(i);
      if (kind == 2)
        seqs.push_back(i);
    }
  }
  return seqs;
}

void BM_ReplayCheck(benchmark::State& state) {
  const auto seqs = replay_pattern(static_cast<int>(state.range(0)));
  ReplayWindow window;
  std::uint64_t base = 0;
  measure(
      state,
      [&] {
        for (const std::uint64_t seq : seqs) {
          benchmark::DoNotOptimize(window.check(base + seq, 1'000'000, 1'000'500));
        }
        base += 8192;  // the next round continues ahead of the window
      },
      static_cast<std::int64_t>(seqs.size()));
}

void BM_FecPush(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  FecEncoder encoder;
  std::uint64_t seq = 1;
  const std::uint64_t address = destination_addr6(SERVER);
  measure(state, [&] { benchmark::DoNotOptimize(encoder.push(seq++, address, payload)); });
}

// One group of four: three pushes and the one that writes the parity payload.
void BM_FecParityBuild(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  FecEncoder encoder;
  std::uint64_t seq = 1;
  const std::uint64_t address = destination_addr6(SERVER);
  measure(state, [&] {
    for (int i = 0; i < 4; ++i)
      benchmark::DoNotOptimize(encoder.push(seq++, address, payload));
  });
}

// A warmed-up decoder receiving three members of a group and its parity, rebuilding the fourth.
void BM_FecRebuild(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  FecEncoder encoder;
  FecDecoder decoder;
  std::vector<std::uint8_t> parity;
  std::uint64_t seq = 1;
  const std::uint64_t address = destination_addr6(SERVER);
  auto one_group = [&] {
    for (int i = 0; i < 4; ++i) {
      const auto built = encoder.push(seq, address, payload);
      if (i < 3)
        benchmark::DoNotOptimize(decoder.on_data(seq, address, payload));
      if (built)
        parity.assign(built->begin(), built->end());
      ++seq;
    }
    const auto rebuilt = decoder.on_parity(parity);
    if (!rebuilt)
      std::abort();
    benchmark::DoNotOptimize(rebuilt);
  };
  parity.reserve(FEC_MAX_PARITY_PAYLOAD);
  for (std::size_t i = 0; i < FEC_STORE_CAPACITY; ++i)
    one_group();  // every store slot used once
  measure(state, one_group);
}

// Repetitions let the summary use each benchmark's fastest run, which is the least disturbed by other load.
constexpr int REPETITIONS = 3;
BENCHMARK(BM_RawKeyedHash)
    ->ArgsProduct({{PAYLOAD_SIZES[0], PAYLOAD_SIZES[1], PAYLOAD_SIZES[2], PAYLOAD_SIZES[3]}})
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_Seal)
    ->ArgsProduct({{PAYLOAD_SIZES[0], PAYLOAD_SIZES[1], PAYLOAD_SIZES[2], PAYLOAD_SIZES[3]}})
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_Open)
    ->ArgsProduct({{PAYLOAD_SIZES[0], PAYLOAD_SIZES[1], PAYLOAD_SIZES[2], PAYLOAD_SIZES[3]}})
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_ReplayCheck)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgNames({"in_order0_reordered1_duplicated2"})
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_FecPush)->Arg(200)->Arg(1300)->Repetitions(REPETITIONS);
BENCHMARK(BM_FecParityBuild)->Arg(200)->Arg(1300)->Repetitions(REPETITIONS);
BENCHMARK(BM_FecRebuild)->Arg(200)->Arg(1300)->Repetitions(REPETITIONS);

// Keeps each benchmark's largest allocation count beside its fastest CPU time for the summary.
class SummaryReporter : public qv::bench::FastestRunsReporter {
 public:
  void on_run(const std::string& name, const Run& run) override {
    const auto counter = run.counters.find("allocs/op");
    const double allocs = counter != run.counters.end() ? counter->second.value : -1;
    const auto most = allocs_.try_emplace(name, allocs).first;
    most->second = std::max(most->second, allocs);
  }

  int print_summary() const {
    constexpr double GOAL = 1.3;
    bool met = true;
    std::printf("\nseal/open against the raw keyed hash of the same bytes (goal <= %.2fx)\n", GOAL);
    for (const std::int64_t size : PAYLOAD_SIZES) {
      const std::string arg = "/" + std::to_string(size);
      const double hash = cpu_ns("BM_RawKeyedHash" + arg);
      const double seal = cpu_ns("BM_Seal" + arg) / hash;
      const double open = cpu_ns("BM_Open" + arg) / hash;
      met = met && seal <= GOAL && open <= GOAL;
      std::printf("  payload %4lld: hash %7.1f ns  seal %.3fx  open %.3fx\n", static_cast<long long>(size), hash, seal,
                  open);
    }
    std::printf("allocations per packet (goal 0):\n");
    for (const auto& [name, allocs] : allocs_) {
      const bool per_packet =
          name.rfind("BM_Seal", 0) == 0 || name.rfind("BM_Open", 0) == 0 || name.rfind("BM_ReplayCheck", 0) == 0;
      if (per_packet)
        met = met && allocs == 0;
      std::printf("  %-45s %.4f\n", name.c_str(), allocs);
    }
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
  }

 private:
  std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return qv::bench::run_benchmark_program(argc, argv,
                                          {.summary = [&] { return reporter.print_summary(); }, .reporter = &reporter});
}

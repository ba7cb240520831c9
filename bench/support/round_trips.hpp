#pragma once
// Timing round trips of several paths that take turns, so that all of them see the same load on the
// machine, and their percentiles.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qv::bench {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

inline constexpr std::size_t kRoundTripWarmup = 300;  // past the parity decoder's 256 store slots, filled once

// Times `samples` round trips of each path after a warm-up. Paced: each path one round trip per
// millisecond (a turn every millisecond / N). Back to back: turns of 100 round trips, so each path still
// runs back to back within its turn.
template <std::size_t N>
std::array<std::vector<double>, N> time_round_trips(bool paced, std::size_t samples,
                                                    const std::array<std::function<void()>, N>& paths) {
  constexpr std::size_t kBurstTurn = 100;
  const std::size_t turn = paced ? 1 : kBurstTurn;
  const std::size_t total = kRoundTripWarmup + samples;
  std::array<std::vector<double>, N> micros;
  for (auto& path : micros) {
    path.reserve(samples);
  }
  auto next_send = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < total; done += turn) {
    for (std::size_t path = 0; path < N; ++path) {
      for (std::size_t i = done; i < std::min(done + turn, total); ++i) {
        if (paced) {
          next_send += std::chrono::microseconds(1000 / N);
          std::this_thread::sleep_until(next_send);
        }
        const auto start = std::chrono::steady_clock::now();
        paths[path]();
        const double elapsed =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (i >= kRoundTripWarmup) {
          micros[path].push_back(elapsed);
        }
      }
    }
  }
  return micros;
}

}  // namespace qv::bench

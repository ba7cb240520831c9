/*
 * Compares the two medians without keeping any state: a route that did not answer loses outright,
 * even if it is the current one, and only a re-check between two answering routes favours the
 * current egress.
 */
#include "client/egress_choice.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

constexpr double kRecheckSwitchRatio = 0.8;
constexpr auto kRecheckSwitchMargin = 2ms;

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

std::optional<Route> choose_egress(std::optional<std::chrono::nanoseconds> median_a,
                                   std::optional<std::chrono::nanoseconds> median_b, Route current, bool recheck) {
  if (!median_a && !median_b) {
    return std::nullopt;
  }
  if (!median_a) {
    return Route::B;
  }
  if (!median_b) {
    return Route::A;
  }
  const Route candidate = *median_b < *median_a ? Route::B : Route::A;
  if (!recheck || candidate == current) {
    return candidate;
  }
  const auto current_rtt = current == Route::A ? *median_a : *median_b;
  const auto candidate_rtt = candidate == Route::A ? *median_a : *median_b;
  // Both tests must pass. From 10 ms, 7.9 ms switches (below 8, and 2.1 ms faster); from 5 ms, 3.5
  // ms does not (below 4, but only 1.5 ms faster); from 50 ms, 45 ms does not (not below 40).
  const bool clearly_faster = seconds(current_rtt) * kRecheckSwitchRatio > seconds(candidate_rtt) &&
                              current_rtt - candidate_rtt >= kRecheckSwitchMargin;
  return clearly_faster ? candidate : current;
}

}  // namespace qv::client

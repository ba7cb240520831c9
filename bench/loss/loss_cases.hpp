#pragma once
// What the loss benchmark measures: each redundancy mode of the tunnel under each kind of path trouble, at
// two game tick rates, each case in a network namespace of its own. A case is named on the command line as
// <mode>/<trouble>/<rate>, e.g. "always/2/250".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench::loss {

using namespace std::chrono_literals;

// The values of QUORVANTELIS_REDUNDANCY; "default" leaves the variable unset.
inline constexpr std::array<std::string_view, 4> kModes{"default", "adaptive", "always", "fec"};
inline constexpr std::array<int, 2> kRates{60, 250};  // game datagrams per second

// What the paths suffer. Loss is the same on both routes of the tunnel and on the plain path, independent
// per route and per direction.
struct Trouble {
  std::string_view id;
  std::string_view label;
  std::uint32_t loss_permille = 0;
  bool bursts = false;  // the route that is primary when measuring starts loses everything in each burst
  std::chrono::milliseconds delay_a{0};  // what relay A sends leaves this much later
  std::chrono::milliseconds delay_b{0};
  // Runs this many times as long: the goals are set at 2 %, where the figures to meet are a few hundredths
  // of a percent and a short run holds only a handful of losses.
  int length_factor = 1;
};

inline constexpr auto kBurstLength = 300ms;
inline constexpr auto kBurstEvery = 5s;
inline constexpr auto kFirstBurstAfter = 3s;  // of measuring

const std::vector<Trouble>& troubles();
const Trouble* find_trouble(std::string_view id);

struct CaseId {
  std::string mode;
  std::string trouble;
  int rate = 0;
};

std::string case_text(const CaseId& id);
std::optional<CaseId> parse_case(std::string_view text);
std::vector<CaseId> all_cases();

}  // namespace qv::bench::loss

/*
 * Holds the table of troubles and turns cases into text and back. The full list of cases is built
 * from the same table and mode list that parsing checks against, so each listed case can be passed
 * on as text and parsed again.
 */
#include "loss/loss_cases.hpp"

#include <algorithm>

#include "common/decimal.hpp"

namespace qv::bench::loss {

const std::vector<Trouble>& troubles() {
  // Built once and kept until the program ends, so pointers from find_trouble stay valid.
  static const std::vector<Trouble> all{
      {.id = "0", .label = "0 %"},
      {.id = "1", .label = "1 %", .loss_permille = 10},
      {.id = "2", .label = "2 %", .loss_permille = 20, .length_factor = 3},
      {.id = "5", .label = "5 %", .loss_permille = 50},
      {.id = "10", .label = "10 %", .loss_permille = 100},
      {.id = "bursts", .label = "bursts 300ms/5s", .bursts = true},
      {.id = "delay", .label = "2 %, A 5ms B 25ms", .loss_permille = 20, .delay_a = 5ms, .delay_b = 25ms},
  };
  return all;
}

const Trouble* find_trouble(std::string_view id) {
  const auto& all = troubles();
  const auto found = std::find_if(all.begin(), all.end(), [&](const Trouble& trouble) { return trouble.id == id; });
  return found == all.end() ? nullptr : &*found;
}

std::string case_text(const CaseId& id) { return id.mode + "/" + id.trouble + "/" + std::to_string(id.rate); }

std::optional<CaseId> parse_case(std::string_view text) {
  const auto first = text.find('/');
  // Without the check, npos + 1 would wrap to 0 and search from the start. For "always/2/250" the
  // slashes are at 6 and 8.
  const auto second = first == std::string_view::npos ? first : text.find('/', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  CaseId id{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)), 0};
  // The rate needn't be one of kRates, but zero is refused because run_case divides by it.
  const auto rate = parse_decimal(text.substr(second + 1), 10'000);
  if (std::find(kModes.begin(), kModes.end(), id.mode) == kModes.end() || !find_trouble(id.trouble) || !rate ||
      *rate == 0) {
    return std::nullopt;
  }
  id.rate = static_cast<int>(*rate);
  return id;
}

// Two rates, seven troubles and four modes give 56 cases.
std::vector<CaseId> all_cases() {
  std::vector<CaseId> cases;
  for (const int rate : kRates) {
    for (const auto& trouble : troubles()) {
      for (const auto mode : kModes) {
        cases.push_back({std::string(mode), std::string(trouble.id), rate});
      }
    }
  }
  // The longest first, so that running several at once ends them together.
  std::stable_sort(cases.begin(), cases.end(), [](const CaseId& a, const CaseId& b) {
    // Only the "2" trouble has a factor above 1, so its eight cases move to the front; the stable
    // sort keeps the rest in order.
    return find_trouble(a.trouble)->length_factor > find_trouble(b.trouble)->length_factor;
  });
  return cases;
}

}  // namespace qv::bench::loss

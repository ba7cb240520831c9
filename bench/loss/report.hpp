#pragma once
// The printed outcome of the loss benchmark: one table per game rate, one row per mode and trouble with
// the plain-UDP baseline above each group, then the goals with their ratios and what the policy did.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loss/loss_cases.hpp"

namespace qv::bench::loss {

struct CaseOutcome {
  CaseId id;
  nlohmann::json data;  // null when the case failed
  std::string error;
};

void print_report(const std::vector<CaseOutcome>& outcomes, std::chrono::seconds measure);

}  // namespace qv::bench::loss

#pragma once
// One case of the loss benchmark, run inside its own network namespace: the daemon's tunnel against the
// loopback relay pair and a plain UDP echo, both behind the same nftables loss, each with a game socket
// that sends numbered 100-byte datagrams at the case's rate. The outcome is one JSON object for the driver.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "loss/loss_cases.hpp"

namespace qv::bench::loss {

struct CaseSettings {
  CaseId id;
  std::chrono::seconds measure{30};
};

Result<nlohmann::json, std::string> run_case(const CaseSettings& settings);

}  // namespace qv::bench::loss

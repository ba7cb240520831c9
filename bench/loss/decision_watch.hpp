#pragma once
// Watches the tunnel client's routing flags (primary route, both routes, parity) from a thread of its own
// and records every change with its time, so the report can say when the policy reacted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "client/multipath_client.hpp"

namespace qv::bench::loss {

struct Decision {
  std::int64_t at_ns = 0;  // steady clock
  client::DecisionFlags flags;
};

class DecisionWatch {
 public:
  explicit DecisionWatch(std::shared_ptr<client::MultipathClient> client);
  ~DecisionWatch();
  DecisionWatch(const DecisionWatch&) = delete;
  DecisionWatch& operator=(const DecisionWatch&) = delete;

  // Ends the watch; the changes are complete afterwards. The first entry is the state at the start.
  std::vector<Decision> stop();

 private:
  const std::shared_ptr<client::MultipathClient> client_;
  std::vector<Decision> changes_;  // the watching thread's until stop()
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The flags in force at `at_ns`.
client::DecisionFlags decision_at(const std::vector<Decision>& changes, std::int64_t at_ns);

}  // namespace qv::bench::loss

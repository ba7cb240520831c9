/*
 * Polls the client's flags every few milliseconds and appends an entry only when they differ from
 * the last, so a change undone between two polls goes unseen. The resulting list is in time order,
 * which lets decision_at find the state at a past moment.
 */
#include "loss/decision_watch.hpp"

namespace qv::bench::loss {
namespace {

// Well inside the policy's 200 ms tick, so a change is placed to within a few milliseconds.
constexpr auto kPeriod = std::chrono::milliseconds(5);

// A flag left out of this comparison would change without being recorded.
bool same(const client::DecisionFlags& a, const client::DecisionFlags& b) {
  return a.primary_is_b == b.primary_is_b && a.duplicating == b.duplicating && a.fec_on == b.fec_on;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DecisionWatch::DecisionWatch(std::shared_ptr<client::MultipathClient> client) : client_(std::move(client)) {
  thread_ = std::thread([this] {
    while (!stopping_) {
      const client::DecisionFlags flags = client_->decision_flags();
      if (changes_.empty() || !same(changes_.back().flags, flags)) {
        changes_.push_back({steady_ns(), flags});
      }
      std::this_thread::sleep_for(kPeriod);
    }
  });
}

DecisionWatch::~DecisionWatch() { stop(); }

std::vector<Decision> DecisionWatch::stop() {
  // The check lets the destructor call this again after an explicit stop. Joining first makes
  // reading changes_ possible without a lock.
  if (thread_.joinable()) {
    stopping_ = true;
    thread_.join();
  }
  return changes_;
}

client::DecisionFlags decision_at(const std::vector<Decision>& changes, std::int64_t at_ns) {
  // A time before the first entry yields default flags.
  client::DecisionFlags flags;
  for (const Decision& change : changes) {
    if (change.at_ns > at_ns) {
      break;
    }
    flags = change.flags;
  }
  return flags;
}

}  // namespace qv::bench::loss

/*
 * Counts keyed and unshared races together and tests the sum against the limit under the lock that
 * also takes the place, so two threads cannot both get the last one.
 */
#include "smartdns/in_flight.hpp"

namespace qv::smartdns {

InFlightRaces::Admission InFlightRaces::admit(const RaceKey& key, Asker asker) {
  std::lock_guard lock(mutex_);
  // Looked up before the cap, because joining takes no new place.
  if (auto running = shared_.find(key); running != shared_.end()) {
    running->second.push_back(std::move(asker));
    return Admission::Joined;
  }
  if (full_locked())
    return Admission::Full;
  shared_[key].push_back(std::move(asker));
  return Admission::Start;
}

bool InFlightRaces::admit_refresh(const RaceKey& key) {
  std::lock_guard lock(mutex_);
  if (full_locked() || shared_.contains(key))
    return false;
  // The empty list marks the key as running, so a miss that comes during the refresh joins it.
  shared_.emplace(key, std::vector<Asker>{});
  return true;
}

bool InFlightRaces::admit_unshared() {
  std::lock_guard lock(mutex_);
  if (full_locked())
    return false;
  ++unshared_;
  return true;
}

std::vector<Asker> InFlightRaces::finish(const RaceKey& key) {
  std::vector<Asker> askers;
  std::lock_guard lock(mutex_);
  if (auto race = shared_.find(key); race != shared_.end()) {
    // Moved out so that the caller can reply with the mutex released.
    askers = std::move(race->second);
    shared_.erase(race);
  }
  return askers;
}

void InFlightRaces::finish_unshared() {
  std::lock_guard lock(mutex_);
  // Needs an earlier successful admit_unshared: the unsigned count would wrap below zero.
  --unshared_;
}

std::size_t InFlightRaces::running() const {
  std::lock_guard lock(mutex_);
  return shared_.size() + unshared_;
}

}  // namespace qv::smartdns

#pragma once
// The misses being resolved. Identical misses (same name, type, class and EDNS presence, same transport)
// share one race of the upstreams; a stale entry gets one refresh at a time however often it is asked for;
// and the races at once are capped, since each holds a socket per upstream: a flood of distinct names
// would otherwise take every descriptor of the process, the tunnel's sockets included.

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/log_rate_limiter.hpp"
#include "smartdns/answer_cache.hpp"
#include "smartdns/client_answer.hpp"
#include "smartdns/resolver.hpp"

namespace qv::smartdns {

inline constexpr std::size_t kMaxRacesInFlight = 64;
// What the races may hold at once: each holds a socket per upstream.
inline constexpr std::size_t kRaceSocketBudget = 512;

// The cap for a resolver with `upstreams`: 64 races, fewer when that many would hold more than the budget.
inline std::size_t race_limit(std::size_t upstreams) {
  return std::max<std::size_t>(1, std::min(kMaxRacesInFlight, kRaceSocketBudget / std::max<std::size_t>(upstreams, 1)));
}

// A client waiting for a race's answer.
struct Asker {
  std::uint16_t id = 0;
  Bytes question;  // its question section as it wrote it
  std::size_t limit = 0;
  asio::ip::udp::endpoint client;  // for log lines
  // Called once: with the answer as this client gets it, or with nothing when there is none.
  std::function<void(std::optional<ByteView>)> reply;

  ClientQuestion shape() const { return ClientQuestion{id, question, limit}; }
};

struct RaceKey {
  CacheKey key;
  Transport transport = Transport::Udp;
  friend bool operator==(const RaceKey&, const RaceKey&) = default;
};

struct RaceKeyHash {
  std::size_t operator()(const RaceKey& key) const noexcept {
    return CacheKeyHash{}(key.key) ^ static_cast<std::size_t>(key.transport);
  }
};

// Safe to use from any thread.
class InFlightRaces {
 public:
  enum class Admission { Start, Joined, Full };

  explicit InFlightRaces(std::size_t limit = kMaxRacesInFlight) : limit_(limit) {}

  // A miss: joins the race that runs for `key`, or is admitted to start it (the caller then runs the race
  // and ends it with finish), or is refused at the cap. The asker is kept unless refused.
  Admission admit(const RaceKey& key, Asker asker);
  // A refresh of a stale entry: admitted only when no race runs for `key` and there is room.
  bool admit_refresh(const RaceKey& key);
  // A race that no other query can share (one the cache key does not describe): false at the cap.
  bool admit_unshared();

  // The end of a race admitted with Start or admit_refresh: its place is freed and its askers handed over.
  std::vector<Asker> finish(const RaceKey& key);
  void finish_unshared();

  std::size_t running() const;
  // Lets the line about refused queries through at most once a second.
  bool log_refusal(MonoTime now) { return refusal_log_.allow(now); }

 private:
  bool full_locked() const { return shared_.size() + unshared_ >= limit_; }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<RaceKey, std::vector<Asker>, RaceKeyHash> shared_;  // under mutex_
  std::size_t unshared_ = 0;                                             // under mutex_
  LogRateLimiter refusal_log_;
};

}  // namespace qv::smartdns

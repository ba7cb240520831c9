#pragma once
// The forwarder's answer cache. The map is immutable: a reader takes the current one and looks up without
// blocking any writer, and a writer builds a new map and installs it, so a reader never sees a half-made
// one. Writers take turns, so concurrent inserts never lose each other. The map is split into immutable
// shards so that an insert copies the shard it touches and the shard table, not every entry.
// It is bounded: a full cache first drops entries that have been stale for over an hour, then the oldest.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "smartdns/dns_proto.hpp"

namespace qv::smartdns {

using CacheClock = std::chrono::steady_clock;

struct CacheKey {
  std::string name;  // lower case
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  // Whether the query carried an EDNS OPT record: the answer to one carries OPT as well, and a client that
  // sent none must not get one.
  bool edns = false;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept;
};

struct CacheEntry {
  static constexpr std::uint32_t kMinTtl = 5;
  static constexpr std::uint32_t kMaxTtl = 86'400;

  // The TTL is clamped to 5 s .. 86,400 s.
  CacheEntry(std::vector<std::uint8_t> response, std::uint32_t ttl_seconds,
             CacheClock::time_point inserted_at = CacheClock::now());

  bool is_stale(CacheClock::time_point now) const { return now - inserted_at > ttl; }

  std::vector<std::uint8_t> response;  // as it will be sent, transaction ID included
  CacheClock::time_point inserted_at;
  std::chrono::seconds ttl;
  std::vector<TtlField> ttl_fields;  // of `response`, so a hit counts them down without reading the records
};

class DnsCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 10'000;
  static constexpr std::chrono::hours kDropAfterStale{1};

  struct Hit {
    std::shared_ptr<const CacheEntry> entry;
    bool stale = false;
  };

  explicit DnsCache(std::size_t max_entries = kDefaultMaxEntries);

  std::optional<Hit> get(const CacheKey& key, CacheClock::time_point now = CacheClock::now()) const;
  void insert(const CacheKey& key, CacheEntry entry);
  void rcu_insert(const CacheKey& key, std::shared_ptr<const CacheEntry> entry);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShardCount = 256;

  // Shared, so that copying a shard on insert copies no names.
  struct Slot {
    std::shared_ptr<const CacheKey> key;
    std::size_t hash;
    std::shared_ptr<const CacheEntry> entry;
  };
  struct Shard {
    std::vector<Slot> slots;
    CacheClock::time_point oldest;        // smallest inserted_at
    CacheClock::time_point first_expiry;  // smallest inserted_at + ttl
  };
  using ShardTable = std::array<std::shared_ptr<const Shard>, kShardCount>;
  struct Map {
    ShardTable shards;
    std::size_t size = 0;
  };

  static std::shared_ptr<const Shard> make_shard(std::vector<Slot> slots);
  std::shared_ptr<const Map> with_entry(const Map& current, const CacheKey& key, std::size_t hash,
                                        std::shared_ptr<const CacheEntry> entry) const;
  void make_room(Map& map, CacheClock::time_point now) const;

  std::shared_ptr<const Map> current() const;

  std::size_t max_entries_;
  // libstdc++'s std::atomic<std::shared_ptr> guards the pointer with a lock bit that ThreadSanitizer cannot
  // see, so the root pointer has a plain mutex, held only to read or replace it.
  mutable std::mutex root_mutex_;
  std::shared_ptr<const Map> map_;  // under root_mutex_
  std::mutex writer_mutex_;         // one writer at a time builds the next map
};

}  // namespace qv::smartdns

/*
 * Tests the DNS answer cache by passing explicit times to entries and lookups, so staleness and
 * eviction can be checked without waiting. An entry keeps its response, a clamped TTL and its
 * insertion time; a lookup compares these with the given time and still returns an entry that has
 * gone stale. Inserting a new key into a full cache has to make room, and the last test follows
 * that step by step.
 */
#include "smartdns/answer_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace qv::smartdns {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

CacheKey key(const std::string& name, std::uint16_t qtype = 1) { return CacheKey{name, qtype, 1}; }

TEST(CacheEntry, TtlIsClamped) {
  const struct {
    std::uint32_t given;
    // The kept TTL lies between 5 seconds and one day: 4 is raised to 5, and 604,800 is cut to
    // 86,400.
    long kept;
  } cases[] = {{0, 5}, {4, 5}, {5, 5}, {30, 30}, {86'400, 86'400}, {604'800, 86'400}, {0xFFFFFFFF, 86'400}};
  for (const auto& c : cases)
    EXPECT_EQ(CacheEntry({}, c.given).ttl, seconds(c.kept)) << c.given;
}

TEST(DnsCache, StaleOnlyAfterTheTtlHasPassed) {
  DnsCache cache;
  const auto inserted = CacheClock::now();
  cache.insert(key("a.test"), CacheEntry({1, 2, 3}, 30, inserted));
  // At exactly 30 seconds the entry is still fresh; one nanosecond later it is stale.
  EXPECT_FALSE(cache.get(key("a.test"), inserted + seconds(30))->stale);
  EXPECT_TRUE(cache.get(key("a.test"), inserted + seconds(30) + nanoseconds(1))->stale);
  EXPECT_EQ(cache.get(key("a.test"), inserted + hours(100))->entry->response, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(cache.get(key("a.test", 28)).has_value());  // type is part of the key
  EXPECT_FALSE(cache.get(CacheKey{"a.test", 1, 3}).has_value());
  EXPECT_FALSE(cache.get(CacheKey{"a.test", 1, 1, true}).has_value());  // and so is EDNS presence

  // At 41 seconds the first entry would be stale, so a fresh result proves that the replacement
  // brought its own insertion time.
  cache.insert(key("a.test"), CacheEntry({4}, 30, inserted + seconds(40)));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get(key("a.test"), inserted + seconds(41))->stale);
}

TEST(DnsCache, ConcurrentInsertsAreNotLost) {
  DnsCache cache;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    writers.emplace_back([&cache, t] {
      for (int i = 0; i < kPerThread; ++i)
        cache.insert(key(fmt::format("t{}-{}.test", t, i)), CacheEntry({}, 60));
    });
  }
  for (auto& writer : writers)
    writer.join();
  // The names are distinct and the writers have been joined, so 4 * 300 = 1200 entries must be
  // there.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_TRUE(cache.get(key(fmt::format("t{}-{}.test", t, i))).has_value());
  }
}

TEST(DnsCache, FullCacheDropsLongStaleEntriesFirstThenTheOldest) {
  DnsCache cache;
  const auto now = CacheClock::now();
  const std::size_t full = DnsCache::kDefaultMaxEntries;
  // Two entries stale for over an hour, one stale for less, the rest fresh and younger than all three.
  cache.insert(key("long-stale-1.test"), CacheEntry({}, 60, now - hours(2)));
  // The sum is now minus 59 minutes 30 seconds. With a TTL of 60 seconds the entry has been stale
  // for 58 minutes 30 seconds, just under the hour.
  cache.insert(key("short-stale.test"), CacheEntry({}, 60, now - hours(3) + hours(2) + seconds(30)));
  // Inserted 1 hour 10 seconds ago with a TTL of 5 seconds, so stale for 1 hour 5 seconds, just
  // over the limit.
  cache.insert(key("long-stale-2.test"), CacheEntry({}, 5, now - hours(1) - seconds(10)));
  // Starts at 3 because three entries are already in. These are 11 to 60 seconds old with a TTL of
  // 300, so they are fresh.
  for (std::size_t i = 3; i < full; ++i) {
    cache.insert(key(fmt::format("fresh-{}.test", i)), CacheEntry({}, 300, now - seconds(60) + seconds(i % 50)));
  }
  ASSERT_EQ(cache.size(), full);

  cache.insert(key("new-1.test"), CacheEntry({}, 300, now));
  // Both long-stale entries go in one sweep and one entry comes in: full - 2 + 1. The next insert
  // therefore fills the cache without evicting.
  EXPECT_EQ(cache.size(), full - 1);
  EXPECT_FALSE(cache.get(key("long-stale-1.test")).has_value());
  EXPECT_FALSE(cache.get(key("long-stale-2.test")).has_value());
  EXPECT_TRUE(cache.get(key("short-stale.test")).has_value());

  cache.insert(key("new-2.test"), CacheEntry({}, 300, now));
  EXPECT_EQ(cache.size(), full);
  cache.insert(key("new-3.test"), CacheEntry({}, 300, now));  // nothing long stale left: the oldest goes
  EXPECT_EQ(cache.size(), full);
  EXPECT_FALSE(cache.get(key("short-stale.test")).has_value());
  EXPECT_TRUE(cache.get(key("new-1.test")).has_value());
  EXPECT_TRUE(cache.get(key("new-3.test")).has_value());

  // Replacing an existing key never evicts.
  cache.insert(key("new-2.test"), CacheEntry({9}, 300, now));
  EXPECT_EQ(cache.size(), full);
  EXPECT_TRUE(cache.get(key("new-3.test")).has_value());
  EXPECT_EQ(cache.get(key("new-2.test"))->entry->response, std::vector<std::uint8_t>{9});
}

}  // namespace
}  // namespace qv::smartdns

/*
 * Keeps DNS answers in a map of 256 immutable shards that is replaced as a whole on insert. A
 * key's hash picks the shard, and a linear scan of that shard compares hash and key. Inserting
 * copies the shard table, makes room if a new key meets a full map, rebuilds the key's shard and
 * swaps the root pointer. Writers take writer_mutex_ before root_mutex_, while readers take just
 * the latter. Entries are shared between map versions, so a reader's hit outlives the map it came
 * from.
 */
#include "smartdns/answer_cache.hpp"

#include <algorithm>
#include <functional>

namespace qv::smartdns {
namespace {

std::chrono::seconds clamp_ttl(std::uint32_t seconds) {
  return std::chrono::seconds(std::clamp(seconds, CacheEntry::kMinTtl, CacheEntry::kMaxTtl));
}

}  // namespace

// The TTL fields are read from the member, not from the moved-from parameter, which works because
// response is declared before ttl_fields.
CacheEntry::CacheEntry(std::vector<std::uint8_t> response_bytes, std::uint32_t ttl_seconds,
                       CacheClock::time_point inserted)
    : response(std::move(response_bytes)),
      inserted_at(inserted),
      ttl(clamp_ttl(ttl_seconds)),
      ttl_fields(record_ttl_fields(response)) {}

// A limit of at least 1 guarantees that make_room, when it has to evict, finds a shard that is not
// null.
DnsCache::DnsCache(std::size_t max_entries)
    : max_entries_(std::max<std::size_t>(max_entries, 1)), map_(std::make_shared<const Map>()) {}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  const std::size_t name_hash = std::hash<std::string>{}(key.name);
  // EDNS takes bit 0, the class bits 1 to 16 and the type the bits from 17 up, so they cannot
  // overlap: type 1, class 1 without EDNS gives 131072 + 2 = 131074.
  const std::size_t type_class = static_cast<std::size_t>(key.qtype) << 17 | static_cast<std::size_t>(key.qclass) << 1 |
                                 static_cast<std::size_t>(key.edns);
  return name_hash ^ (type_class * 0x9E3779B97F4A7C15ULL);
}

// An empty shard is represented by null, which readers and make_room test for. Otherwise both
// minima start at the maximum so that the first slot sets them: entries inserted at 100 s with TTL
// 300 and at 200 s with TTL 5 give oldest 100 and first_expiry 205.
std::shared_ptr<const DnsCache::Shard> DnsCache::make_shard(std::vector<Slot> slots) {
  if (slots.empty())
    return nullptr;
  auto shard = std::make_shared<Shard>();
  shard->oldest = CacheClock::time_point::max();
  shard->first_expiry = CacheClock::time_point::max();
  for (const auto& slot : slots) {
    shard->oldest = std::min(shard->oldest, slot.entry->inserted_at);
    shard->first_expiry = std::min(shard->first_expiry, slot.entry->inserted_at + slot.entry->ttl);
  }
  shard->slots = std::move(slots);
  return shard;
}

std::shared_ptr<const DnsCache::Map> DnsCache::current() const {
  std::lock_guard lock(root_mutex_);
  return map_;
}

std::optional<DnsCache::Hit> DnsCache::get(const CacheKey& key, CacheClock::time_point now) const {
  const std::size_t hash = CacheKeyHash{}(key);
  std::shared_ptr<const CacheEntry> entry;
  {
    // The lookup runs under the root lock, which saves taking a reference to the whole map; writers hold
    // the lock only to swap the pointer, so a reader never waits for a map to be built.
    std::lock_guard lock(root_mutex_);
    const auto& shard = map_->shards[hash % kShardCount];
    if (!shard)
      return std::nullopt;
    for (const auto& slot : shard->slots) {
      if (slot.hash == hash && *slot.key == key) {
        entry = slot.entry;
        break;
      }
    }
  }
  if (!entry)
    return std::nullopt;
  // A stale entry is still a hit; the caller decides what to do with the flag. It is computed
  // before the move empties the pointer.
  const bool stale = entry->is_stale(now);
  return Hit{std::move(entry), stale};
}

void DnsCache::insert(const CacheKey& key, CacheEntry entry) {
  rcu_insert(key, std::make_shared<const CacheEntry>(std::move(entry)));
}

void DnsCache::rcu_insert(const CacheKey& key, std::shared_ptr<const CacheEntry> entry) {
  // Held from reading the current map to swapping in the next, or two writers could start from the
  // same map and one insert would be lost.
  std::lock_guard writing(writer_mutex_);
  auto next = with_entry(*current(), key, CacheKeyHash{}(key), std::move(entry));
  std::lock_guard lock(root_mutex_);
  map_.swap(next);  // the old map goes when `next` does, after the lock
}

std::size_t DnsCache::size() const { return current()->size; }

std::shared_ptr<const DnsCache::Map> DnsCache::with_entry(const Map& current, const CacheKey& key, std::size_t hash,
                                                          std::shared_ptr<const CacheEntry> entry) const {
  auto next = std::make_shared<Map>(current);
  const std::size_t index = hash % kShardCount;
  const auto matches = [&](const Slot& slot) { return slot.hash == hash && *slot.key == key; };
  const bool present = current.shards[index] &&
                       std::any_of(current.shards[index]->slots.begin(), current.shards[index]->slots.end(), matches);
  // Replacing a present key does not grow the map, so it evicts nothing.
  if (!present && next->size >= max_entries_)
    make_room(*next, CacheClock::now());

  std::vector<Slot> slots;
  // Taken from next, not current: make_room may just have dropped entries from this very shard,
  // and they must not return.
  if (next->shards[index])
    slots = next->shards[index]->slots;
  if (auto it = std::find_if(slots.begin(), slots.end(), matches); it != slots.end()) {
    it->entry = std::move(entry);
  } else {
    slots.push_back(Slot{std::make_shared<const CacheKey>(key), hash, std::move(entry)});
    ++next->size;
  }
  next->shards[index] = make_shard(std::move(slots));
  return next;
}

void DnsCache::make_room(Map& map, CacheClock::time_point now) const {
  const auto long_stale = [&](const Slot& slot) {
    return now - slot.entry->inserted_at > slot.entry->ttl + kDropAfterStale;
  };
  // first_expiry is the earliest in the shard, so if it is not over an hour past, no slot can be
  // dropped and the shard stays shared. An entry inserted at 0 with TTL 300 goes once 3,900 s have
  // passed.
  for (auto& shard : map.shards) {
    if (!shard || now - shard->first_expiry <= kDropAfterStale)
      continue;
    std::vector<Slot> kept;
    std::copy_if(shard->slots.begin(), shard->slots.end(), std::back_inserter(kept),
                 [&](const Slot& slot) { return !long_stale(slot); });
    map.size -= shard->slots.size() - kept.size();
    shard = make_shard(std::move(kept));
  }
  if (map.size < max_entries_)
    return;

  // Null shards order last, so the minimum is the shard that holds the oldest entry. Removing that
  // one entry is enough for the single insert that follows.
  auto oldest_shard = std::min_element(map.shards.begin(), map.shards.end(), [](const auto& a, const auto& b) {
    if (!a)
      return false;
    if (!b)
      return true;
    return a->oldest < b->oldest;
  });
  std::vector<Slot> slots = (*oldest_shard)->slots;
  slots.erase(std::min_element(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return a.entry->inserted_at < b.entry->inserted_at;
  }));
  --map.size;
  *oldest_shard = make_shard(std::move(slots));
}

}  // namespace qv::smartdns

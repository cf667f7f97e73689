// The process-wide session cache of provider parameters 53 and 54: a ring of
// 1,000 entries of a key (up to 128 bytes) and its value, searched from the
// newest entry backwards. Entries are zeroed when the cache is deleted.
#include <algorithm>
#include <array>
#include <cstring>

#include "cryptprov/frame/frame_internal.h"

namespace velt::cryptprov {

namespace {

constexpr size_t kEntries = 1000;
constexpr size_t kMaxKey = 128;
constexpr size_t kMaxValue = 120;  // What is left of a 256-byte entry.

struct Entry {
  uint8_t key_length = 0;
  uint8_t value_length = 0;
  uint8_t key[kMaxKey] = {};
  uint8_t value[kMaxValue] = {};
};

struct Cache {
  size_t next = 0;
  size_t count = 0;
  std::array<Entry, kEntries> entries;
  ~Cache() { SecureWipe(entries.data(), sizeof(Entry) * kEntries); }
};

std::mutex& CacheLock() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unique_ptr<Cache>& TheCache() {  // Guarded by CacheLock().
  static auto* cache = new std::unique_ptr<Cache>;
  return *cache;
}

}  // namespace

void CreateSessionCache() {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (TheCache()) return;
  try {
    TheCache() = std::make_unique<Cache>();
  } catch (const std::bad_alloc&) {
    Fail(NTE_NO_MEMORY, "session cache not allocated");
  }
}

void DeleteSessionCache() {
  std::lock_guard<std::mutex> lock(CacheLock());
  TheCache().reset();
}

bool SessionCacheAdd(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  if (key.size() > kMaxKey || value.size() > kMaxValue) return false;
  std::lock_guard<std::mutex> lock(CacheLock());
  Cache* cache = TheCache().get();
  if (cache == nullptr) return false;
  Entry& e = cache->entries[cache->next];
  SecureWipe(&e, sizeof e);
  e.key_length = static_cast<uint8_t>(key.size());
  e.value_length = static_cast<uint8_t>(value.size());
  std::copy(key.begin(), key.end(), e.key);
  std::copy(value.begin(), value.end(), e.value);
  cache->next = (cache->next + 1) % kEntries;
  cache->count = std::min(cache->count + 1, kEntries);
  return true;
}

bool SessionCacheLookup(std::span<const uint8_t> key, SecureBytes& value) {
  if (key.size() > kMaxKey) return false;
  std::lock_guard<std::mutex> lock(CacheLock());
  Cache* cache = TheCache().get();
  if (cache == nullptr) return false;
  const size_t lead = std::min<size_t>(16, key.size());
  for (size_t i = 1; i <= cache->count; ++i) {
    const Entry& e = cache->entries[(cache->next + kEntries - i) % kEntries];
    // The leading 16 bytes first, then the whole key.
    if (e.key_length < lead || std::memcmp(e.key, key.data(), lead) != 0) continue;
    if (e.key_length != key.size() || std::memcmp(e.key, key.data(), key.size()) != 0) continue;
    value.assign(e.value, e.value + e.value_length);
    return true;
  }
  return false;
}

}  // namespace velt::cryptprov

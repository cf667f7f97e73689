/*
 * Builds a sorted index of the serial numbers a CRL lists and answers lookups by binary search,
 * with a small process-wide cache so that repeated lookups against the same CRL bytes skip
 * parsing. Build parses with CrlReader, keeps each entry's serial with its position in the CRL,
 * and stable-sorts the pairs by serial. Find runs lower_bound over that order and then compares
 * exactly. IndexOf goes through the IndexCache singleton, which holds up to kEntries CRLs, most
 * recently used first, under one mutex.
 */
#include "certkit/validation/revocation_index.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "certkit/der/crl_reader.h"

namespace velt::certkit::validation {
namespace {

// Byte-wise order in which a serial that is a prefix of another sorts first, e.g. {01} < {01,00} <
// {02}; Build's sort and Find's lower_bound must both use this order.
bool Less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The last CRLs indexed, most recent first. A handful covers the issuers a
// process checks against; each holds its CRL's bytes to compare whole.
class IndexCache {
 public:
  static IndexCache& Instance() {
    static IndexCache* cache = new IndexCache;  // never destroyed: used at exit
    return *cache;
  }

  // The scan is linear over at most kEntries CRLs and happens under the lock. On a miss, Build
  // runs with no lock held, so other callers' lookups are not held up by the parse.
  std::shared_ptr<const RevocationIndex> Get(std::span<const uint8_t> crl) {
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->crl.size() == crl.size() &&
            std::memcmp(it->crl.data(), crl.data(), crl.size()) == 0) {
          // splice moves the node without copying it, keeping the most recently used CRL at the
          // front so that pop_back drops the least recently used one.
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().index;
        }
      }
    }
    std::shared_ptr<const RevocationIndex> index = RevocationIndex::Build(crl);
    // Failed builds are not cached, so a damaged CRL is parsed again on every call.
    if (index == nullptr) return nullptr;
    std::lock_guard lock(mu_);
    entries_.push_front({std::vector<uint8_t>(crl.begin(), crl.end()), index});
    // A fifth distinct CRL evicts the least recently used one; callers still holding its
    // shared_ptr keep that index alive.
    if (entries_.size() > kEntries) entries_.pop_back();
    return index;
  }

 private:
  static constexpr size_t kEntries = 4;
  struct Entry {
    std::vector<uint8_t> crl;
    std::shared_ptr<const RevocationIndex> index;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // Guarded by mu_.
};

}  // namespace

// A single unreadable or empty serial rejects the whole CRL. Each Listed keeps its entry position
// i, so Find still reports the CRL position after sorting.
std::unique_ptr<RevocationIndex> RevocationIndex::Build(std::span<const uint8_t> crl) {
  CrlReader reader;
  if (crl.empty() || reader.Parse(crl) != 0) return nullptr;
  auto index = std::make_unique<RevocationIndex>();
  index->serials_.reserve(reader.EntryCount());
  for (size_t i = 0; i < reader.EntryCount(); ++i) {
    Listed listed{{}, i};
    if (reader.EntrySerial(i, &listed.serial) != 0 || listed.serial.empty()) return nullptr;
    index->serials_.push_back(std::move(listed));
  }
  // Stable: of a serial listed twice, the first entry is the one reported.
  std::stable_sort(index->serials_.begin(), index->serials_.end(),
                   [](const Listed& a, const Listed& b) { return Less(a.serial, b.serial); });
  return index;
}

std::optional<size_t> RevocationIndex::Find(std::span<const uint8_t> serial) const {
  const auto it = std::lower_bound(
      serials_.begin(), serials_.end(), serial,
      [](const Listed& listed, std::span<const uint8_t> s) { return Less(listed.serial, s); });
  // lower_bound only finds the first serial not less than the query, e.g. {05,00} for {05}, so an
  // exact comparison decides whether it is listed.
  if (it == serials_.end() ||
      !std::equal(it->serial.begin(), it->serial.end(), serial.begin(), serial.end())) {
    return std::nullopt;
  }
  return it->entry;
}

std::shared_ptr<const RevocationIndex> IndexOf(std::span<const uint8_t> crl) {
  return IndexCache::Instance().Get(crl);
}

}  // namespace velt::certkit::validation

/*
 * Records a state byte for each delivered-message identifier, with 0 meaning unknown. An
 * identifier of 27 characters, dashes at 8, 17 and 22, and upper-case hex digits elsewhere is
 * packed into a 64-bit and a 32-bit number and kept in an open-addressing table with linear
 * probing. Any other string goes into the `others_` map. Set grows the table before it passes
 * three quarters full, and Find returns 0 for identifiers never set.
 */
#include "service/translators/delivered_ids.h"

#include <utility>

namespace velt {
namespace {

constexpr size_t kIdLength = 27;
constexpr size_t kFirstCapacity = 1024;

// 0-15 for an upper-case hexadecimal digit, -1 for anything else.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// splitmix64's finaliser: identifiers made from a clock differ mostly in a
// few bits, which must reach every bit of the slot number.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  x ^= x >> 31;
  return x;
}

}  // namespace

bool TDeliveredIds::Pack(std::string_view id, Key* key) {
  // Lower-case hex fails here, so such identifiers go to `others_` and are never packed.
  if (id.size() != kIdLength || id[8] != '-' || id[17] != '-' || id[22] != '-') return false;
  // 24 digits: the first 16 make `high`, the last 8 `low`.
  uint64_t high = 0;
  uint32_t low = 0;
  int digits = 0;
  for (size_t i = 0; i < kIdLength; ++i) {
    if (i == 8 || i == 17 || i == 22) continue;
    const int v = UpperHexValue(id[i]);
    if (v < 0) return false;
    if (digits < 16) {
      high = high << 4 | static_cast<uint64_t>(v);
    } else {
      low = low << 4 | static_cast<uint32_t>(v);
    }
    ++digits;
  }
  *key = Key{high, low};
  return true;
}

size_t TDeliveredIds::SlotOf(const Key& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(Mix(key.high ^ Mix(key.low))) & mask;
  // The load limit in Set leaves a slot with state 0, so this probe always ends.
  while (slots_[i].state != 0 && (slots_[i].high != key.high || slots_[i].low != key.low))
    i = (i + 1) & mask;
  return i;
}

uint8_t TDeliveredIds::Find(std::string_view id) const {
  Key key;
  if (!Pack(id, &key)) {
    auto it = others_.find(std::string(id));
    return it == others_.end() ? 0 : it->second;
  }
  if (slots_.empty()) return 0;
  return slots_[SlotOf(key)].state;
}

void TDeliveredIds::Set(std::string_view id, uint8_t state) {
  Key key;
  if (!Pack(id, &key)) {
    others_[std::string(id)] = state;
    return;
  }
  // The check runs before the lookup, so an update can also grow the table. On an empty table it
  // gives 4 > 0, allocating 1024 slots; with 768 keys, 769 × 4 = 3076 > 3072 doubles it to 2048.
  if ((packed_count_ + 1) * 4 > slots_.size() * 3) Grow();
  Slot& slot = slots_[SlotOf(key)];
  if (slot.state == 0) {
    slot.high = key.high;
    slot.low = key.low;
    ++packed_count_;
  }
  slot.state = state;
}

void TDeliveredIds::Grow() {
  std::vector<Slot> old =
      std::exchange(slots_, std::vector<Slot>(slots_.empty() ? kFirstCapacity : slots_.size() * 2));
  for (const Slot& s : old) {
    if (s.state != 0) slots_[SlotOf(Key{s.high, s.low})] = s;
  }
}

}  // namespace velt

// TDeliveredIds: the identifiers of one generation of the delivered record
// and a state byte each, kept in little memory. An identifier of the form
// the system makes (27 characters, "XXXXXXXX-XXXXXXXX-XXXX-XXXX" in
// upper-case hexadecimal) packs into 12 bytes and lives in an
// open-addressing table of 16-byte slots, at most three quarters full:
// about 21-43 bytes an identifier instead of some 100 in a hash map of
// strings. Any other identifier (a peer may send one) goes to a map.
// Packing is exact, so two different texts never share a key.
// Not thread-safe.
#ifndef VELT_SERVICE_TRANSLATORS_DELIVERED_IDS_H_
#define VELT_SERVICE_TRANSLATORS_DELIVERED_IDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velt {

class TDeliveredIds {
 public:
  // The state stored for `id`; 0 when it is not there.
  uint8_t Find(std::string_view id) const;
  // Stores `state` (not 0) for `id`, replacing an earlier one.
  void Set(std::string_view id, uint8_t state);
  size_t size() const { return packed_count_ + others_.size(); }

 private:
  struct Slot {
    uint64_t high = 0;
    uint32_t low = 0;
    uint8_t state = 0;  // 0: empty
  };
  static_assert(sizeof(Slot) == 16);
  struct Key {
    uint64_t high;
    uint32_t low;
  };
  // The 96-bit key of an identifier of the system's form.
  static bool Pack(std::string_view id, Key* key);
  size_t SlotOf(const Key& key) const;  // REQUIRES: !slots_.empty()
  void Grow();

  std::vector<Slot> slots_;  // size a power of two
  size_t packed_count_ = 0;
  std::unordered_map<std::string, uint8_t> others_;
};

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_DELIVERED_IDS_H_

#include "cryptprov/numbers/uniform_draw.h"

#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/big_number.h"

namespace velt::cryptprov {

namespace {

// A source that refuses this many draws in a row is broken: with the top
// bits masked every draw is accepted with probability above one half.
constexpr int kMaxDraws = 128;

}  // namespace

bool DrawBelow(const ByteSource& random, std::span<const uint32_t> bound, std::span<uint32_t> k) {
  SetZero(k);
  const size_t bits = BitLength(bound);
  if (bits < 2 || k.size() * 32 < bits || k.size() > kMaxWords) return false;
  const size_t byte_count = (bits + 7) / 8;
  const unsigned top_bits = static_cast<unsigned>(bits - (byte_count - 1) * 8);
  const uint8_t top_mask = static_cast<uint8_t>((1u << top_bits) - 1u);
  uint8_t bytes[kMaxWords * 4];
  bool drawn = false;
  for (int draw = 0; draw < kMaxDraws && !drawn; ++draw) {
    random(std::span(bytes, byte_count));
    bytes[byte_count - 1] &= top_mask;
    BytesToWordsLE(std::span(bytes, byte_count), k);
    drawn = !IsZero(k) && Compare(k, bound) < 0;
  }
  SecureWipe(bytes, sizeof(bytes));
  if (!drawn) SetZero(k);
  return drawn;
}

}  // namespace velt::cryptprov

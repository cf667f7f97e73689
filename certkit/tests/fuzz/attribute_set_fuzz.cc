// Fuzz harness of the attribute set check; its invariants are in readers_fuzz.h.
#include <cstdint>
#include <span>

#include "certkit/tests/fuzz/readers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  velt::certkit::fuzz::AttributeSet(in);
  return 0;
}

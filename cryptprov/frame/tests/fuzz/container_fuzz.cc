// Fuzz harness of the key container decoder. The input is a container of the
// name "fuzz".
//
// Invariants for any input:
//   - decoding either refuses it with NTE_BAD_KEYSET or gives two pairs
//     whose keys fit their sets;
//   - an accepted container encodes back to a container that decodes to the
//     same pairs, and to the very same bytes when it had no extensions (then
//     it is no longer than the input).
#include <cstdint>
#include <span>

#include "cryptprov/frame/frame_internal.h"
#include "platform/error.h"
#include "testing/fuzz_check.h"

using namespace velt::cryptprov;

namespace {

bool SamePair(const KeyPair& a, const KeyPair& b) {
  return a.present == b.present && a.set == b.set && a.oid == b.oid && a.date == b.date &&
         a.private_key == b.private_key && a.public_key == b.public_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyPair kx, sig;
  try {
    DecodeContainer(std::span<const uint8_t>(data, size), "fuzz", kx, sig);
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(static_cast<uint32_t>(e.code()) == NTE_BAD_KEYSET);
    return 0;
  }
  for (const KeyPair* pair : {&kx, &sig}) {
    if (!pair->present) continue;
    ParameterSet* set = GetParameterSet(pair->set);
    VELT_FUZZ_CHECK(set != nullptr);
    VELT_FUZZ_CHECK(pair->private_key.size() == set->private_bytes());
    VELT_FUZZ_CHECK(pair->public_key.size() == set->public_bytes());
  }
  const SecureBytes encoded = EncodeContainer("fuzz", kx, sig);
  VELT_FUZZ_CHECK(encoded.size() <= size);
  if (encoded.size() == size) VELT_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data));
  KeyPair kx2, sig2;
  DecodeContainer(encoded, "fuzz", kx2, sig2);
  VELT_FUZZ_CHECK(SamePair(kx, kx2) && SamePair(sig, sig2));
  return 0;
}

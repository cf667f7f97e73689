// The fixed tables of the provider's own symmetric algorithms (CALG_CRKARST,
// CALG_CRKARST_IMIT, CALG_HSKARST and the random generator's bit
// generator), and the byte function they share.
//
// The tables are constants: peers read each other's ciphertexts, imitations
// and hashes only while both use the very same values. They were generated
// once by cryptprov/tools/karst_tables_gen (see karst_tables.cc for the
// recipe); a test re-derives them and compares. Immutable and thread-safe.
#ifndef VELT_CRYPTPROV_ALGORITHMS_KARST_TABLES_H_
#define VELT_CRYPTPROV_ALGORITHMS_KARST_TABLES_H_

#include <cstdint>

namespace velt::cryptprov {

// An inner and an outer permutation of 0..255.
struct KarstSubstitution {
  uint8_t inner[256];
  uint8_t outer[256];
};

struct KarstTables {
  KarstSubstitution cipher;       // CALG_CRKARST block expansion.
  KarstSubstitution imit_first;   // CALG_CRKARST_IMIT, first register.
  KarstSubstitution imit_second;  // CALG_CRKARST_IMIT, second register.
  KarstSubstitution hash;         // CALG_HSKARST step function.
  // Bit tables (each entry 0 or 1, 128 ones in each table).
  uint8_t gamma_filter[256];
  uint8_t gamma_feedback[256];
  uint8_t key_update_filter[256];
  uint8_t key_update_feedback[256];
  uint8_t gamma_offset;
};

extern const KarstTables kKarstTables;

// The byte-wise expansion shared by the own cipher, imitation and hash:
// for t = 0 .. rounds-1,
//   x[t + 8] = x[t] ^ outer[(inner[(k[t] + x[t + 1] + x[t + 7]) mod 256] + x[t + 5]) mod 256].
// REQUIRES: x holds rounds + 8 bytes, k holds rounds bytes.
inline void KarstExpand(const KarstSubstitution& s, const uint8_t* k, uint8_t* x, int rounds) {
  for (int t = 0; t < rounds; ++t) {
    uint8_t i = static_cast<uint8_t>(k[t] + x[t + 1] + x[t + 7]);
    uint8_t o = static_cast<uint8_t>(s.inner[i] + x[t + 5]);
    x[t + 8] = static_cast<uint8_t>(x[t] ^ s.outer[o]);
  }
}

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KARST_TABLES_H_

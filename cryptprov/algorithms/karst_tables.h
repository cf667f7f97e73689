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

// Tables derived from kKarstTables for the fast paths (built on first use,
// then immutable and thread-safe):
// - feedback4[w]: the feedback bits of four register steps in a row, bit j
//   for step j + 1, where w is the 11-bit window of the register's history
//   that those four steps look up (see karst_generators.h), and the same
//   four bits in reversed order (step 1 in bit 3);
// - bit_reverse[b]: b with its bit order reversed;
// - the two filter tables as 256-bit maps (bit i of word i / 32);
// - clock_positions[c][k]: how many steps register B has made after output
//   bit k + 1 of a key-update byte whose eight "step twice" decisions are the
//   bits of c (bit 0 first): k + 1 plus the ones among bits 0..k of c;
// - cipher_combined[y][i] = outer[(inner[i] + y) mod 256], both cipher
//   substitutions of an expansion round in one look-up.
struct KarstFastTables {
  uint8_t gamma_feedback4[2048];
  uint8_t key_update_feedback4[2048];
  uint8_t gamma_feedback4_reversed[2048];
  uint8_t key_update_feedback4_reversed[2048];
  uint8_t bit_reverse[256];
  uint32_t gamma_filter_bits[8];
  uint32_t key_update_filter_bits[8];
  uint8_t clock_positions[256][8];
  alignas(64) uint8_t cipher_combined[256][256];  // Rows on cache lines.
};
const KarstFastTables& GetKarstFastTables();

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

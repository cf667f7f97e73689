#include "cryptprov/algorithms/karst_generators.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace velt::cryptprov {
namespace {

void NextBytesPortable(const KarstFastTables& fast, KarstGeneratorWords& words, uint8_t* gamma,
                       uint8_t* update, int count) {
  for (int i = 0; i < count; ++i) {
    gamma[i] = KarstGammaByteY(words.gy, fast);
    update[i] = KarstKeyUpdateByteY(words.ay, words.by, words.w, fast);
  }
}

// The eight filter bits of one byte side by side: lane j holds the index
// of one step; each lane looks its bit up in the 256-bit map and the sign
// bits are gathered into a byte, lane j giving bit j.
__attribute__((target("avx2"))) inline unsigned FilterBitsAvx2(__m256i index, __m256i map) {
  __m256i word = _mm256_permutevar8x32_epi32(map, _mm256_srli_epi32(index, 5));
  __m256i to_sign =
      _mm256_sub_epi32(_mm256_set1_epi32(31), _mm256_and_si256(index, _mm256_set1_epi32(31)));
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_sllv_epi32(word, to_sign))));
}

// KarstRegisterRun::OutputIndex for eight step counts at once.
__attribute__((target("avx2"))) inline __m256i OutputIndexAvx2(const KarstRegisterRun& run,
                                                               __m256i k) {
  const __m256i x = _mm256_set1_epi32(static_cast<int>(run.x));
  const __m256i y = _mm256_set1_epi32(static_cast<int>(run.y));
  __m256i lh = _mm256_srlv_epi32(x, _mm256_add_epi32(k, _mm256_set1_epi32(8)));
  __m256i ll = _mm256_srlv_epi32(x, k);
  __m256i hh = _mm256_srlv_epi32(y, _mm256_sub_epi32(_mm256_set1_epi32(24), k));
  __m256i hl = _mm256_srlv_epi32(y, _mm256_sub_epi32(_mm256_set1_epi32(16), k));
  __m256i v = _mm256_xor_si256(_mm256_and_si256(_mm256_or_si256(lh, _mm256_set1_epi32(0x80)), hh),
                               _mm256_and_si256(hl, ll));
  return _mm256_and_si256(v, _mm256_set1_epi32(0xFF));
}

// KarstRegisterRun::ClockIndex for eight step counts at once.
__attribute__((target("avx2"))) inline __m256i ClockIndexAvx2(const KarstRegisterRun& run,
                                                              __m256i k) {
  const __m256i x = _mm256_set1_epi32(static_cast<int>(run.x));
  const __m256i y = _mm256_set1_epi32(static_cast<int>(run.y));
  __m256i lh = _mm256_srlv_epi32(x, _mm256_add_epi32(k, _mm256_set1_epi32(8)));
  __m256i ll = _mm256_srlv_epi32(x, k);
  __m256i hh = _mm256_srlv_epi32(y, _mm256_sub_epi32(_mm256_set1_epi32(24), k));
  __m256i hl = _mm256_srlv_epi32(y, _mm256_sub_epi32(_mm256_set1_epi32(16), k));
  __m256i v = _mm256_xor_si256(_mm256_and_si256(_mm256_or_si256(ll, _mm256_set1_epi32(1)), hl),
                               _mm256_and_si256(lh, hh));
  return _mm256_and_si256(v, _mm256_set1_epi32(0xFF));
}

// One byte of the key-update generator: lane j is step j + 1 for the clock
// from A; B's output of step j + 1 is read after clock_positions[c][j] steps
// of B.
__attribute__((target("avx2"))) inline void UpdateByteAvx2(const KarstFastTables& fast,
                                                           KarstGeneratorWords& words,
                                                           uint8_t& update) {
  const __m256i map =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fast.key_update_filter_bits));
  KarstRegisterRun run_a(words.ay, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                         fast.bit_reverse, false);
  KarstRegisterRun run_b(words.by, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                         fast.bit_reverse, true);
  unsigned clock =
      FilterBitsAvx2(ClockIndexAvx2(run_a, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)), map);
  unsigned twice = (clock ^ words.w) & 0xFF;
  const uint8_t* positions = fast.clock_positions[twice];
  __m256i steps =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(positions)));
  unsigned out = FilterBitsAvx2(OutputIndexAvx2(run_b, steps), map);  // Bit j: output j + 1.
  words.ay = run_a.YAfter(8);
  words.by = run_b.YAfter(positions[7]);
  words.w = (words.w >> 8) | (out << 24);
  update = fast.bit_reverse[out];
}

__attribute__((target("avx2"))) inline void NextByteAvx2(const KarstFastTables& fast,
                                                         KarstGeneratorWords& words, uint8_t& gamma,
                                                         uint8_t& update) {
  // Gamma: lane j is step 8 - j, so that step 1 lands in bit 7.
  {
    const __m256i map =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fast.gamma_filter_bits));
    KarstRegisterRun run(words.gy, fast.gamma_feedback4, fast.gamma_feedback4_reversed,
                         fast.bit_reverse, false);
    gamma = static_cast<uint8_t>(
        FilterBitsAvx2(OutputIndexAvx2(run, _mm256_setr_epi32(8, 7, 6, 5, 4, 3, 2, 1)), map));
    words.gy = run.YAfter(8);
  }
  UpdateByteAvx2(fast, words, update);
}

// Two bytes of each generator: G and A move sixteen steps from one set-up,
// B (up to 32 steps) still a byte at a time.
// Two bytes of the key-update generator: A moves sixteen steps from one
// set-up, B (up to 32 steps) still a byte at a time.
__attribute__((target("avx2"))) inline void UpdateTwoBytesAvx2(const KarstFastTables& fast,
                                                               KarstGeneratorWords& words,
                                                               uint8_t* update) {
  const __m256i map =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fast.key_update_filter_bits));
  KarstRegisterRun run_a(words.ay, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                         fast.bit_reverse, true);
  const unsigned clocks[2] = {
      FilterBitsAvx2(ClockIndexAvx2(run_a, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)), map),
      FilterBitsAvx2(ClockIndexAvx2(run_a, _mm256_setr_epi32(9, 10, 11, 12, 13, 14, 15, 16)), map)};
  words.ay = run_a.YAfter(16);
  for (int i = 0; i < 2; ++i) {
    KarstRegisterRun run_b(words.by, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                           fast.bit_reverse, true);
    const uint8_t* positions = fast.clock_positions[(clocks[i] ^ words.w) & 0xFF];
    __m256i steps =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(positions)));
    unsigned out = FilterBitsAvx2(OutputIndexAvx2(run_b, steps), map);
    words.by = run_b.YAfter(positions[7]);
    words.w = (words.w >> 8) | (out << 24);
    update[i] = fast.bit_reverse[out];
  }
}

// Two bytes of each generator: G moves sixteen steps from one set-up.
__attribute__((target("avx2"))) inline void NextTwoBytesAvx2(const KarstFastTables& fast,
                                                             KarstGeneratorWords& words,
                                                             uint8_t* gamma, uint8_t* update) {
  {
    const __m256i map =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fast.gamma_filter_bits));
    KarstRegisterRun run(words.gy, fast.gamma_feedback4, fast.gamma_feedback4_reversed,
                         fast.bit_reverse, true);
    gamma[0] = static_cast<uint8_t>(
        FilterBitsAvx2(OutputIndexAvx2(run, _mm256_setr_epi32(8, 7, 6, 5, 4, 3, 2, 1)), map));
    gamma[1] = static_cast<uint8_t>(FilterBitsAvx2(
        OutputIndexAvx2(run, _mm256_setr_epi32(16, 15, 14, 13, 12, 11, 10, 9)), map));
    words.gy = run.YAfter(16);
  }
  UpdateTwoBytesAvx2(fast, words, update);
}

__attribute__((target("avx2"))) void NextBytesAvx2(const KarstFastTables& fast,
                                                   KarstGeneratorWords& words, uint8_t* gamma,
                                                   uint8_t* update, int count) {
  int i = 0;
  for (; i + 2 <= count; i += 2) NextTwoBytesAvx2(fast, words, gamma + i, update + i);
  if (i < count) NextByteAvx2(fast, words, gamma[i], update[i]);
}

__attribute__((target("avx2"))) void UpdateBytesAvx2(const KarstFastTables& fast,
                                                     KarstGeneratorWords& words, uint8_t* update,
                                                     int count) {
  int i = 0;
  for (; i + 2 <= count; i += 2) UpdateTwoBytesAvx2(fast, words, update + i);
  if (i < count) UpdateByteAvx2(fast, words, update[i]);
}

void UpdateBytesPortable(const KarstFastTables& fast, KarstGeneratorWords& words, uint8_t* update,
                         int count) {
  for (int i = 0; i < count; ++i)
    update[i] = KarstKeyUpdateByteY(words.ay, words.by, words.w, fast);
}

bool CpuHasAvx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // OSXSAVE and AVX, and the OS saves the YMM registers.
  if (((c >> 27) & 1) == 0 || ((c >> 28) & 1) == 0) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 5) & 1;
}

std::atomic<bool> force_portable{false};

}  // namespace

bool KarstUsesAvx2() {
  static const bool has_avx2 = CpuHasAvx2();
  return has_avx2 && !force_portable.load();
}

void KarstForcePortableForTesting(bool portable) { force_portable.store(portable); }

KarstNextBytesFunction GetKarstNextBytes() {
  return KarstUsesAvx2() ? NextBytesAvx2 : NextBytesPortable;
}

KarstUpdateBytesFunction GetKarstUpdateBytes() {
  return KarstUsesAvx2() ? UpdateBytesAvx2 : UpdateBytesPortable;
}

}  // namespace velt::cryptprov

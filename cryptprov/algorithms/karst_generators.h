// The two clock-driven bit generators of the provider's own cipher: the gamma
// generator (one 32-bit register) and the clock-controlled key-update
// generator (registers A and B and a history word W). The random generator
// runs the key-update generator on a state of its own.
//
// Each register is two 16-bit halves L (bits 0..15) and H (bits 16..31) that
// shift against each other with a feedback bit looked up by the top byte of
// H; the output bits come from filter tables indexed by AND/XOR mixes of the
// register bytes. Bytes are eight steps, the first bit the most significant.
// Values, not thread-safe; Clear() zeroes the registers.
#ifndef VELT_CRYPTPROV_ALGORITHMS_KARST_GENERATORS_H_
#define VELT_CRYPTPROV_ALGORITHMS_KARST_GENERATORS_H_

#include <cstdint>

#include "cryptprov/algorithms/karst_tables.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {

// One register step: L moves right taking the feedback bit on top, H moves
// left taking L's old bit 0.
inline uint32_t KarstStepRegister(uint32_t r, const uint8_t* feedback) {
  uint32_t l = r & 0xFFFF, h = r >> 16;
  uint32_t b = l & 1;
  l = (l >> 1) | (static_cast<uint32_t>(feedback[h >> 8]) << 15);
  h = ((h << 1) | b) & 0xFFFF;
  return l | (h << 16);
}

// A register's next sixteen (or eight) steps at once. Within 16 steps L only
// shifts right and takes feedback bits f1, f2, ... on top, and H only
// shifts left and takes L's bits 0, 1, ... in turn; so with
//   x = (f16..f1 << 16) | L   and   y = (H << 16) | (L with its 16 bits reversed),
// the register after k steps is L_k = (x >> k) & 0xFFFF, H_k = (y >> (16 - k))
// & 0xFFFF. Step k's feedback looks up (y >> (25 - k)) & 0xFF, H's top byte
// before the step, so four steps at a time come from an 11-bit window of y.
//
// y (the "y form") is also how the fast paths keep a register: the y form
// after k steps is (H_k << 16) | ((((y << 16) | reversed f) >> (16 - k)) &
// 0xFFFF), with "reversed f" the feedback bits in reversed order, so moving
// on takes a look-up of the feedback bits and shifts, and no bit reversal.
inline uint32_t KarstToYForm(uint32_t r, const uint8_t* reverse) {
  uint32_t l = r & 0xFFFF;
  return (r & 0xFFFF0000u) | (static_cast<uint32_t>(reverse[l & 0xFF]) << 8) | reverse[l >> 8];
}
// The y form is its own inverse on the low half.
inline uint32_t KarstFromYForm(uint32_t y, const uint8_t* reverse) {
  return KarstToYForm(y, reverse);
}

struct KarstRegisterRun {
  uint32_t x, y, reversed_feedback;

  // From the y form of the register.
  KarstRegisterRun(uint32_t y_form, const uint8_t* feedback4, const uint8_t* feedback4_reversed,
                   const uint8_t* reverse, bool sixteen)
      : y(y_form) {
    const uint32_t w0 = (y >> 21) & 0x7FF, w1 = (y >> 17) & 0x7FF;
    uint32_t f = feedback4[w0] | (static_cast<uint32_t>(feedback4[w1]) << 4);
    reversed_feedback = (static_cast<uint32_t>(feedback4_reversed[w0]) << 12) |
                        (static_cast<uint32_t>(feedback4_reversed[w1]) << 8);
    if (sixteen) {
      const uint32_t w2 = (y >> 13) & 0x7FF, w3 = (y >> 9) & 0x7FF;
      f |= (static_cast<uint32_t>(feedback4[w2]) << 8) |
           (static_cast<uint32_t>(feedback4[w3]) << 12);
      reversed_feedback |=
          (static_cast<uint32_t>(feedback4_reversed[w2]) << 4) | feedback4_reversed[w3];
    }
    const uint32_t l = KarstFromYForm(y, reverse) & 0xFFFF;
    x = (f << 16) | l;
  }
  // The y form after k steps. REQUIRES: 1 <= k <= 16 (8 unless sixteen).
  uint32_t YAfter(unsigned k) const {
    return (((y >> (16 - k)) & 0xFFFF) << 16) |
           ((((y << 16) | reversed_feedback) >> (16 - k)) & 0xFFFF);
  }
  // Filter index after k steps: ((L >> 8 | 0x80) & H >> 8) ^ (H & L & 0xFF),
  // the gamma output and the key-update generator's output from B.
  uint32_t OutputIndex(unsigned k) const {
    return ((((x >> (k + 8)) | 0x80) & (y >> (24 - k))) ^ ((y >> (16 - k)) & (x >> k))) & 0xFF;
  }
  // Filter index after k steps: ((L | 1) & H) ^ (L >> 8 & H >> 8), low bytes;
  // the key-update generator's clock from A.
  uint32_t ClockIndex(unsigned k) const {
    return ((((x >> k) | 1) & (y >> (16 - k))) ^ ((x >> (k + 8)) & (y >> (24 - k)))) & 0xFF;
  }
};

// Eight gamma generator steps on the y form gy; returns the output byte.
inline uint8_t KarstGammaByteY(uint32_t& gy, const KarstFastTables& fast) {
  const uint8_t* filter = kKarstTables.gamma_filter;
  KarstRegisterRun run(gy, fast.gamma_feedback4, fast.gamma_feedback4_reversed, fast.bit_reverse,
                       false);
  unsigned v = 0;
  for (unsigned k = 1; k <= 8; ++k) v = (v << 1) | filter[run.OutputIndex(k)];
  gy = run.YAfter(8);
  return static_cast<uint8_t>(v);
}

// Eight key-update generator steps on the y forms ay, by and on w; returns
// the output byte. A moves eight steps and B between eight and sixteen; the
// eight clock decisions read W's bits 0..7, as new outputs enter W at bit 31.
inline uint8_t KarstKeyUpdateByteY(uint32_t& ay, uint32_t& by, uint32_t& w,
                                   const KarstFastTables& fast) {
  const uint8_t* filter = kKarstTables.key_update_filter;
  KarstRegisterRun run_a(ay, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                         fast.bit_reverse, false);
  KarstRegisterRun run_b(by, fast.key_update_feedback4, fast.key_update_feedback4_reversed,
                         fast.bit_reverse, true);
  unsigned v = 0, steps = 0;
  for (unsigned k = 1; k <= 8; ++k) {
    unsigned twice = filter[run_a.ClockIndex(k)] ^ ((w >> (k - 1)) & 1);
    steps += 1 + twice;
    v = (v << 1) | filter[run_b.OutputIndex(steps)];
  }
  ay = run_a.YAfter(8);
  by = run_b.YAfter(steps);
  // The first output bit went in first, so it ends at bit 24.
  w = (w >> 8) | (static_cast<uint32_t>(fast.bit_reverse[v]) << 24);
  return static_cast<uint8_t>(v);
}

// The same on registers as the generators define them.
inline uint8_t KarstGammaByte(uint32_t& g, const KarstFastTables& fast) {
  uint32_t gy = KarstToYForm(g, fast.bit_reverse);
  uint8_t v = KarstGammaByteY(gy, fast);
  g = KarstFromYForm(gy, fast.bit_reverse);
  return v;
}
inline uint8_t KarstKeyUpdateByte(uint32_t& a, uint32_t& b, uint32_t& w,
                                  const KarstFastTables& fast) {
  uint32_t ay = KarstToYForm(a, fast.bit_reverse), by = KarstToYForm(b, fast.bit_reverse);
  uint8_t v = KarstKeyUpdateByteY(ay, by, w, fast);
  a = KarstFromYForm(ay, fast.bit_reverse);
  b = KarstFromYForm(by, fast.bit_reverse);
  return v;
}

// The words of both generators of one cipher state: G, A and B in y form,
// W as it is.
struct KarstGeneratorWords {
  uint32_t gy, ay, by, w;

  static KarstGeneratorWords FromRegisters(uint32_t g, uint32_t a, uint32_t b, uint32_t w) {
    const uint8_t* reverse = GetKarstFastTables().bit_reverse;
    return {KarstToYForm(g, reverse), KarstToYForm(a, reverse), KarstToYForm(b, reverse), w};
  }
  uint32_t g() const { return KarstFromYForm(gy, GetKarstFastTables().bit_reverse); }
  uint32_t a() const { return KarstFromYForm(ay, GetKarstFastTables().bit_reverse); }
  uint32_t b() const { return KarstFromYForm(by, GetKarstFastTables().bit_reverse); }
};

// Produces the next byte of the gamma generator and of the key-update
// generator together. The function is chosen once: with AVX2 the eight
// steps of each byte are computed side by side in vector lanes.
using KarstNextBytesFunction = void (*)(const KarstFastTables& fast, KarstGeneratorWords& words,
                                        uint8_t* gamma, uint8_t* update, int count);
KarstNextBytesFunction GetKarstNextBytes();
// The key-update generator alone (the random generator has no gamma).
using KarstUpdateBytesFunction = void (*)(const KarstFastTables& fast, KarstGeneratorWords& words,
                                          uint8_t* update, int count);
KarstUpdateBytesFunction GetKarstUpdateBytes();
// For tests: the portable function even where AVX2 exists.
void KarstForcePortableForTesting(bool portable);
bool KarstUsesAvx2();

class KarstGammaGenerator {
 public:
  explicit KarstGammaGenerator(uint32_t g = 0) : g_(g) {}
  ~KarstGammaGenerator() { Clear(); }

  uint32_t state() const { return g_; }
  void Clear() { SecureWipe(&g_, sizeof(g_)); }

  int NextBit() {
    const KarstTables& t = kKarstTables;
    g_ = KarstStepRegister(g_, t.gamma_feedback);
    uint32_t l = g_ & 0xFFFF, h = g_ >> 16;
    return t.gamma_filter[(((l >> 8) | 0x80) & (h >> 8)) ^ ((h & 0xFF) & (l & 0xFF))];
  }
  // Eight steps at once (the same as eight NextBit calls).
  uint8_t NextByte() { return NextByte(GetKarstFastTables()); }
  uint8_t NextByte(const KarstFastTables& fast) { return KarstGammaByte(g_, fast); }

 private:
  uint32_t g_;
};

class KarstKeyUpdateGenerator {
 public:
  KarstKeyUpdateGenerator(uint32_t a = 0, uint32_t b = 0, uint32_t w = 0) : a_(a), b_(b), w_(w) {}
  ~KarstKeyUpdateGenerator() { Clear(); }

  uint32_t a() const { return a_; }
  uint32_t b() const { return b_; }
  uint32_t w() const { return w_; }
  void Clear() {
    SecureWipe(&a_, sizeof(a_));
    SecureWipe(&b_, sizeof(b_));
    SecureWipe(&w_, sizeof(w_));
  }

  // A decides (with W's lowest bit) whether B steps once or twice; the output
  // is filtered from B and shifted into the top of W.
  int NextBit() {
    const KarstTables& t = kKarstTables;
    a_ = KarstStepRegister(a_, t.key_update_feedback);
    uint32_t clock = t.key_update_filter[(((a_ & 0xFF) | 1) & ((a_ >> 16) & 0xFF)) ^
                                         (((a_ >> 8) & 0xFF) & (a_ >> 24))];
    b_ = KarstStepRegister(b_, t.key_update_feedback);
    if ((clock ^ (w_ & 1)) != 0) b_ = KarstStepRegister(b_, t.key_update_feedback);
    uint32_t o = t.key_update_filter[((((b_ >> 8) & 0xFF) | 0x80) & (b_ >> 24)) ^
                                     (((b_ >> 16) & 0xFF) & (b_ & 0xFF))];
    w_ = (w_ >> 1) | (o << 31);
    return static_cast<int>(o);
  }
  // Eight steps at once (the same as eight NextBit calls).
  uint8_t NextByte() { return NextByte(GetKarstFastTables()); }
  uint8_t NextByte(const KarstFastTables& fast) { return KarstKeyUpdateByte(a_, b_, w_, fast); }

 private:
  uint32_t a_, b_, w_;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KARST_GENERATORS_H_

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
  uint8_t NextByte() {
    unsigned v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 1) | static_cast<unsigned>(NextBit());
    return static_cast<uint8_t>(v);
  }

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
  uint8_t NextByte() {
    unsigned v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 1) | static_cast<unsigned>(NextBit());
    return static_cast<uint8_t>(v);
  }

 private:
  uint32_t a_, b_, w_;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KARST_GENERATORS_H_

// A plain, slow model of the provider's own symmetric algorithms and of the
// GOST constructions around them, written step by step from their
// description and sharing no code with cryptprov/algorithms (only the
// constant tables). The optimised code must agree with it on any input; the
// model itself is held to libgcrypt where a published algorithm exists.
//
// Every function works on whole messages; registers are kept as the
// description names them (L and H halves, A, B, W), one bit per step.
#ifndef VELT_CRYPTPROV_TESTS_KARST_REFERENCE_MODEL_H_
#define VELT_CRYPTPROV_TESTS_KARST_REFERENCE_MODEL_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "cryptprov/algorithms/gost28147.h"
#include "cryptprov/algorithms/karst_tables.h"

namespace velt::cryptprov::reference {

using Bytes = std::vector<uint8_t>;

// The gamma generator: one register G seen as L = bits 0..15, H = bits 16..31.
struct GammaGenerator {
  uint16_t l = 0, h = 0;
  explicit GammaGenerator(uint32_t g);
  uint32_t g() const;
  int Step();      // One step; returns the output bit.
  uint8_t Byte();  // Eight steps, the first bit the most significant.
};

// The clock-controlled key-update generator: registers A and B and the
// history word W.
struct KeyUpdateGenerator {
  uint16_t a_l = 0, a_h = 0, b_l = 0, b_h = 0;
  uint32_t w = 0;
  KeyUpdateGenerator(uint32_t a, uint32_t b, uint32_t w);
  uint32_t a() const;
  uint32_t b() const;
  int Step();
  uint8_t Byte();
};

// x[t + 8] = x[t] XOR outer[(inner[(k[t] + x[t + 1] + x[t + 7]) mod 256] +
// x[t + 5]) mod 256] for t = 0 .. rounds-1.
void ByteFunction(const KarstSubstitution& s, const uint8_t* k, uint8_t* x, int rounds);

// CALG_CRKARST over a whole message.
Bytes KarstEncrypt(const Bytes& key_material, const Bytes& iv, const Bytes& data, bool encrypt);
// CALG_CRKARST_IMIT: the 16-byte value.
Bytes KarstImit(const Bytes& key_material, const Bytes& data);

// GOST 28147-89 from the standard: 32-round encryption of an 8-byte block
// (key words and block words least significant byte first, bytes 0..3 = N1)
// and the 16-round imitation transform of a register.
void Gost28147Encrypt(const Gost28147SBox& sbox, const uint8_t* key, const uint8_t* in,
                      uint8_t* out);
void Gost28147Imit16(const Gost28147SBox& sbox, const uint8_t* key, uint8_t* reg);
// CALG_TG28147_IMIT: two chains, the first keyed by bytes 0..31 of the key
// material, the second by bytes 32..63.
Bytes Tg28147Imit(const Gost28147SBox& sbox, const Bytes& key_material, const Bytes& data);

// GOST R 34.11-94 (RFC 5831) with the encryption of the step function given:
// encrypt(key32, quarter8, out8). Values least significant byte first.
using StepEncryption = std::function<void(const uint8_t*, const uint8_t*, uint8_t*)>;
Bytes GostR341194(const StepEncryption& encrypt, const Bytes& data,
                  const Bytes& start = Bytes(32, 0));
Bytes Tgr3411(const Gost28147SBox& sbox, const Bytes& data, const Bytes& start = Bytes(32, 0));
Bytes Hskarst(const Bytes& data);

// One request of the provider's random generator on `state` (32 bytes):
// `record()` gives each attempt's 28-byte record, `system` is XORed into the
// output when not empty. Returns the new buffer and updates the state.
Bytes RandomRequest(Bytes& state, const std::function<Bytes()>& record, const Bytes& buffer,
                    const Bytes& system);

}  // namespace velt::cryptprov::reference

#endif  // VELT_CRYPTPROV_TESTS_KARST_REFERENCE_MODEL_H_

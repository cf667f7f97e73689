#include "cryptprov/tests/karst_reference_model.h"

#include <algorithm>
#include <string>

namespace velt::cryptprov::reference {
namespace {

const KarstTables& T() { return kKarstTables; }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One step of a register: b = bit 0 of L; L moves right by one and takes the
// feedback table's bit at (H >> 8) as its bit 15; H moves left by one, takes
// b as its bit 0 and keeps 16 bits.
void StepRegister(uint16_t& l, uint16_t& h, const uint8_t* feedback) {
  int b = l & 1;
  int top = feedback[h >> 8];
  l = static_cast<uint16_t>((l >> 1) | (top << 15));
  h = static_cast<uint16_t>(((h << 1) | b) & 0xFFFF);
}

}  // namespace

GammaGenerator::GammaGenerator(uint32_t g)
    : l(static_cast<uint16_t>(g & 0xFFFF)), h(static_cast<uint16_t>(g >> 16)) {}

uint32_t GammaGenerator::g() const { return static_cast<uint32_t>(h) << 16 | l; }

int GammaGenerator::Step() {
  StepRegister(l, h, T().gamma_feedback);
  int index = (((l >> 8) | 0x80) & (h >> 8)) ^ ((h & 0xFF) & (l & 0xFF));
  return T().gamma_filter[index];
}

uint8_t GammaGenerator::Byte() {
  int v = 0;
  for (int i = 0; i < 8; ++i) v = v * 2 + Step();
  return static_cast<uint8_t>(v);
}

KeyUpdateGenerator::KeyUpdateGenerator(uint32_t a, uint32_t b, uint32_t w_in)
    : a_l(static_cast<uint16_t>(a & 0xFFFF)),
      a_h(static_cast<uint16_t>(a >> 16)),
      b_l(static_cast<uint16_t>(b & 0xFFFF)),
      b_h(static_cast<uint16_t>(b >> 16)),
      w(w_in) {}

uint32_t KeyUpdateGenerator::a() const { return static_cast<uint32_t>(a_h) << 16 | a_l; }
uint32_t KeyUpdateGenerator::b() const { return static_cast<uint32_t>(b_h) << 16 | b_l; }

int KeyUpdateGenerator::Step() {
  const uint8_t* feedback = T().key_update_feedback;
  const uint8_t* filter = T().key_update_filter;
  // 1. Step A; t from A's bytes 0 (OR 1) AND 2, XOR 1 AND 3.
  StepRegister(a_l, a_h, feedback);
  int a0 = a_l & 0xFF, a1 = a_l >> 8, a2 = a_h & 0xFF, a3 = a_h >> 8;
  int t = filter[((a0 | 1) & a2) ^ (a1 & a3)];
  // 2. Step B once, or twice when t XOR bit 0 of W is 1.
  StepRegister(b_l, b_h, feedback);
  if ((t ^ static_cast<int>(w & 1)) == 1) StepRegister(b_l, b_h, feedback);
  // 3. The output from B's bytes 1 (OR 0x80) AND 3, XOR 2 AND 0.
  int b0 = b_l & 0xFF, b1 = b_l >> 8, b2 = b_h & 0xFF, b3 = b_h >> 8;
  int o = filter[((b1 | 0x80) & b3) ^ (b2 & b0)];
  // 4. W shifts right with o in bit 31.
  w = (w >> 1) | (static_cast<uint32_t>(o) << 31);
  return o;
}

uint8_t KeyUpdateGenerator::Byte() {
  int v = 0;
  for (int i = 0; i < 8; ++i) v = v * 2 + Step();
  return static_cast<uint8_t>(v);
}

void ByteFunction(const KarstSubstitution& s, const uint8_t* k, uint8_t* x, int rounds) {
  for (int t = 0; t < rounds; ++t) {
    int inner_index = (k[t] + x[t + 1] + x[t + 7]) % 256;
    int outer_index = (s.inner[inner_index] + x[t + 5]) % 256;
    x[t + 8] = static_cast<uint8_t>(x[t] ^ s.outer[outer_index]);
  }
}

Bytes KarstEncrypt(const Bytes& key_material, const Bytes& iv, const Bytes& data, bool encrypt) {
  // Set-up.
  uint8_t x[56] = {};
  std::copy(iv.begin(), iv.end(), x);
  uint8_t k[48];
  std::copy(key_material.begin(), key_material.begin() + 48, k);
  KeyUpdateGenerator key_update(Le32(&key_material[48]), Le32(&key_material[52]),
                                Le32(&key_material[56]));
  GammaGenerator gamma(Le32(&key_material[60]) + (Le32(&iv[0]) ^ Le32(&iv[4])));

  Bytes out(data.size());
  for (size_t start = 0; start < data.size(); start += 8) {
    // Block expansion; the gamma block is x[48..55].
    ByteFunction(T().cipher, k, x, 48);
    size_t n = std::min<size_t>(8, data.size() - start);
    for (size_t j = 0; j < n; ++j) {
      uint8_t g = gamma.Byte();
      uint8_t mask = static_cast<uint8_t>((x[48 + j] + (g ^ T().gamma_offset)) % 256);
      uint8_t in = data[start + j];
      out[start + j] = static_cast<uint8_t>(in ^ mask);
      // The feedback register takes the ciphertext.
      x[j] = encrypt ? out[start + j] : in;
    }
    // Key update: k[0..7] XOR key-update bytes, then rotate left by 8.
    uint8_t rotated[48];
    for (int i = 0; i < 40; ++i) rotated[i] = k[i + 8];
    for (int i = 0; i < 8; ++i) rotated[40 + i] = static_cast<uint8_t>(k[i] ^ key_update.Byte());
    std::copy(rotated, rotated + 48, k);
  }
  return out;
}

Bytes KarstImit(const Bytes& key, const Bytes& data) {
  uint8_t r1[40] = {}, r2[40] = {};
  for (size_t start = 0; start < data.size(); start += 8) {
    uint8_t block[8] = {};  // Missing bytes of a last partial block are zero.
    for (size_t j = 0; j < 8 && start + j < data.size(); ++j) block[j] = data[start + j];
    for (int i = 0; i < 8; ++i) {
      r1[i] ^= block[i];
      r2[i] ^= block[i];
    }
    ByteFunction(T().imit_first, &key[0], r1, 32);
    ByteFunction(T().imit_second, &key[32], r2, 32);
    std::copy(r1 + 32, r1 + 40, r1);
    std::copy(r2 + 32, r2 + 40, r2);
  }
  Bytes value(r1, r1 + 8);
  value.insert(value.end(), r2, r2 + 8);
  return value;
}

namespace {

// f(x): eight 4-bit substitutions (row r replaces bits 4r..4r+3), then a
// rotation left by 11.
uint32_t GostRound(const Gost28147SBox& sbox, uint32_t x) {
  uint32_t y = 0;
  for (int r = 0; r < 8; ++r)
    y |= static_cast<uint32_t>(sbox.rows[r][(x >> (4 * r)) & 15]) << (4 * r);
  return (y << 11) | (y >> 21);
}

// `rounds` rounds with key words in the given order, each: N1' = N2 XOR
// f(N1 + K), N2' = N1.
void GostRounds(const Gost28147SBox& sbox, const uint8_t* key, const int* order, int rounds,
                uint32_t& n1, uint32_t& n2) {
  for (int r = 0; r < rounds; ++r) {
    uint32_t k = Le32(key + 4 * order[r]);
    uint32_t next = n2 ^ GostRound(sbox, n1 + k);
    n2 = n1;
    n1 = next;
  }
}

}  // namespace

void Gost28147Encrypt(const Gost28147SBox& sbox, const uint8_t* key, const uint8_t* in,
                      uint8_t* out) {
  // K0..K7 three times, then K7..K0.
  int order[32];
  for (int r = 0; r < 24; ++r) order[r] = r % 8;
  for (int r = 24; r < 32; ++r) order[r] = 31 - r;
  uint32_t n1 = Le32(in), n2 = Le32(in + 4);
  GostRounds(sbox, key, order, 32, n1, n2);
  // The last round keeps N1 and writes N2: undo its exchange.
  PutLe32(out, n2);
  PutLe32(out + 4, n1);
}

void Gost28147Imit16(const Gost28147SBox& sbox, const uint8_t* key, uint8_t* reg) {
  int order[16];
  for (int r = 0; r < 16; ++r) order[r] = r % 8;
  uint32_t n1 = Le32(reg), n2 = Le32(reg + 4);
  GostRounds(sbox, key, order, 16, n1, n2);
  PutLe32(reg, n1);
  PutLe32(reg + 4, n2);
}

Bytes Tg28147Imit(const Gost28147SBox& sbox, const Bytes& key, const Bytes& data) {
  uint8_t r1[8] = {}, r2[8] = {};
  for (size_t start = 0; start < data.size(); start += 8) {
    uint8_t block[8] = {};
    for (size_t j = 0; j < 8 && start + j < data.size(); ++j) block[j] = data[start + j];
    for (int i = 0; i < 8; ++i) {
      r1[i] ^= block[i];
      r2[i] ^= block[i];
    }
    Gost28147Imit16(sbox, &key[0], r1);
    Gost28147Imit16(sbox, &key[32], r2);
  }
  Bytes value(r1, r1 + 8);
  value.insert(value.end(), r2, r2 + 8);
  return value;
}

namespace {

using Block = std::vector<uint8_t>;  // 32 bytes, least significant first.

Block Xor(const Block& a, const Block& b) {
  Block r(32);
  for (int i = 0; i < 32; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// A(Y) = (y1 XOR y2) || y4 || y3 || y2, y1 the lowest 64 bits.
Block TransformA(const Block& y) {
  Block r(32);
  for (int i = 0; i < 8; ++i) {
    r[i] = y[8 + i];
    r[8 + i] = y[16 + i];
    r[16 + i] = y[24 + i];
    r[24 + i] = y[i] ^ y[8 + i];
  }
  return r;
}

// P: byte phi(i + 1 + 4(k - 1)) = 8i + k (1-based, i = 0..3, k = 1..8).
Block TransformP(const Block& y) {
  Block r(32);
  for (int i = 0; i <= 3; ++i) {
    for (int k = 1; k <= 8; ++k) r[i + 4 * (k - 1)] = y[8 * i + k - 1];
  }
  return r;
}

// psi: sixteen 16-bit words y1..y16 (y1 lowest); the result is
// (y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16) || y16 || ... || y2.
Block Psi(const Block& y) {
  auto word = [&y](int n) { return y[2 * (n - 1)] | y[2 * (n - 1) + 1] << 8; };
  int top = word(1) ^ word(2) ^ word(3) ^ word(4) ^ word(13) ^ word(16);
  Block r(32);
  for (int i = 0; i < 30; ++i) r[i] = y[i + 2];
  r[30] = static_cast<uint8_t>(top);
  r[31] = static_cast<uint8_t>(top >> 8);
  return r;
}

Block PsiTimes(Block y, int n) {
  for (int i = 0; i < n; ++i) y = Psi(y);
  return y;
}

// C3 as RFC 5831 writes it (most significant byte first).
Block C3() {
  const std::string hex = "ff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00";
  Block r(32);
  for (int i = 0; i < 32; ++i)
    r[31 - i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return r;
}

Block StepFunction(const StepEncryption& encrypt, const Block& h, const Block& m) {
  // Key generation.
  Block keys[4];
  Block u = h, v = m;
  keys[0] = TransformP(Xor(u, v));
  for (int j = 2; j <= 4; ++j) {
    u = TransformA(u);
    if (j == 3) u = Xor(u, C3());
    v = TransformA(TransformA(v));
    keys[j - 1] = TransformP(Xor(u, v));
  }
  // Encryption of the four quarters h1 (lowest) .. h4.
  Block s(32);
  for (int i = 0; i < 4; ++i) encrypt(keys[i].data(), &h[8 * i], &s[8 * i]);
  // Mixing.
  return PsiTimes(Xor(h, Psi(Xor(m, PsiTimes(s, 12)))), 61);
}

Block Add256(const Block& a, const Block& b) {
  Block r(32);
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int sum = a[i] + b[i] + carry;
    r[i] = static_cast<uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  return r;
}

}  // namespace

Bytes GostR341194(const StepEncryption& encrypt, const Bytes& data, const Bytes& start) {
  Block h = start, sigma(32, 0);
  for (size_t pos = 0; pos < data.size(); pos += 32) {
    Block m(32, 0);  // A last partial block is padded with zeros.
    for (size_t j = 0; j < 32 && pos + j < data.size(); ++j) m[j] = data[pos + j];
    h = StepFunction(encrypt, h, m);
    sigma = Add256(sigma, m);
  }
  Block length(32, 0);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  h = StepFunction(encrypt, h, length);
  h = StepFunction(encrypt, h, sigma);
  return h;
}

Bytes Tgr3411(const Gost28147SBox& sbox, const Bytes& data, const Bytes& start) {
  return GostR341194([&sbox](const uint8_t* key, const uint8_t* in,
                             uint8_t* out) { Gost28147Encrypt(sbox, key, in, out); },
                     data, start);
}

Bytes Hskarst(const Bytes& data) {
  return GostR341194(
      [](const uint8_t* key, const uint8_t* quarter, uint8_t* out) {
        // x[0..3] = the quarter's second word, x[4..7] its first; 32 rounds;
        // the result's first word is x[36..39], its second x[32..35].
        uint8_t x[40] = {};
        for (int i = 0; i < 4; ++i) {
          x[i] = quarter[4 + i];
          x[4 + i] = quarter[i];
        }
        ByteFunction(T().hash, key, x, 32);
        for (int i = 0; i < 4; ++i) {
          out[i] = x[36 + i];
          out[4 + i] = x[32 + i];
        }
      },
      data);
}

Bytes RandomRequest(Bytes& state, const std::function<Bytes()>& record, const Bytes& buffer,
                    const Bytes& system) {
  Bytes value;
  for (;;) {
    Bytes input = record();
    input.insert(input.end(), buffer.begin(), buffer.end());
    value = Tgr3411(kGost28147ParamZ, input, state);
    int counts[16] = {};
    for (uint8_t b : value) {
      ++counts[b & 15];
      ++counts[b >> 4];
    }
    int sum = 0;
    for (int c : counts) sum += c * c;
    if (sum <= 340) break;
  }
  KeyUpdateGenerator generator(Le32(&value[0]), Le32(&value[4]), Le32(&value[8]));
  Bytes out(buffer.size());
  for (size_t i = 0; i < buffer.size(); ++i) {
    out[i] = buffer[i] ^ generator.Byte();
    if (!system.empty()) out[i] ^= system[i];
  }
  for (uint8_t& s : state) s ^= generator.Byte();
  return out;
}

}  // namespace velt::cryptprov::reference

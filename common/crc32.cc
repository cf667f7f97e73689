#include "common/crc32.h"

#include <array>

namespace velt {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

// Slice-by-8 tables for the non-reflected CRC: kTables[0] is the classic
// byte table; kTables[k][i] advances kTables[k-1][i] by one more zero byte.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPoly : crc << 1;
    t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t hi = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc >> 24) ^ *p++] ^ (crc << 8);
  return crc;
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  return Crc32(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), crc);
}

}  // namespace velt

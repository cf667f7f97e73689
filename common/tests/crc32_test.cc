#include "common/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/random.h"

namespace velt {
namespace {

// Bit-at-a-time reference, straight from the definition of the CRC.
uint32_t BitwiseCrc(const std::vector<uint8_t>& data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= uint32_t{byte} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"123456789", 0x89A1897F},  // CRC-32/MPEG-2 params without init/xorout
      {std::string(1, '\0'), 0x00000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32(c.input.data(), c.input.size()), c.crc) << c.input;
    EXPECT_EQ(BitwiseCrc({c.input.begin(), c.input.end()}), c.crc) << c.input;
  }
}

TEST(Crc32, AppendingTheBigEndianCrcGivesZero) {
  // With initial value 0 and no final XOR, a message followed by its own CRC
  // (most significant byte first) divides evenly by the polynomial.
  std::vector<uint8_t> data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint32_t crc = Crc32(data);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(crc >> shift));
  EXPECT_EQ(Crc32(data), 0u);
}

TEST(Crc32, MatchesBitwiseReferenceForEveryLengthAndSplit) {
  std::mt19937 rng(testing::TestSeed(42));
  // Short lengths run the table code, longer ones the folding code with every
  // tail length; splits hand a running CRC to either.
  std::vector<size_t> lengths;
  for (size_t len = 0; len < 300; ++len) lengths.push_back(len);
  for (size_t len : {1000, 4099, 65543}) lengths.push_back(len);
  for (size_t len : lengths) {
    std::vector<uint8_t> data = testing::RandomBytes(rng, len);
    uint32_t whole = Crc32(data);
    ASSERT_EQ(whole, BitwiseCrc(data)) << len;
    size_t cut = len ? rng() % len : 0;
    uint32_t part = Crc32(std::span(data).first(cut));
    EXPECT_EQ(Crc32(std::span(data).subspan(cut), part), whole) << len << "/" << cut;
  }
}

}  // namespace
}  // namespace velt

// Loads and stores of words in both byte orders.
#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace velt {
namespace {

constexpr std::array<uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};

TEST(ByteOrder, LoadsTheFirstByteAsTheLowOrHighOne) {
  EXPECT_EQ(LoadLe16(kBytes.data()), 0x0201u);
  EXPECT_EQ(LoadLe32(kBytes.data()), 0x04030201u);
  EXPECT_EQ(LoadLe64(kBytes.data()), 0xF807060504030201u);
  EXPECT_EQ(LoadBe32(kBytes.data()), 0x01020304u);
  EXPECT_EQ(LoadBe64(kBytes.data()), 0x01020304050607F8u);
  // Unaligned addresses read the same way.
  EXPECT_EQ(LoadLe16(kBytes.data() + 1), 0x0302u);
  EXPECT_EQ(LoadBe32(kBytes.data() + 3), 0x04050607u);
}

TEST(ByteOrder, StoresWhatItLoads) {
  std::array<uint8_t, 9> out{};
  StoreLe16(out.data() + 1, 0x0201);
  EXPECT_EQ(out, (std::array<uint8_t, 9>{0, 0x01, 0x02}));
  StoreLe32(out.data() + 1, 0x04030201u);
  EXPECT_EQ(out, (std::array<uint8_t, 9>{0, 0x01, 0x02, 0x03, 0x04}));
  StoreBe32(out.data() + 1, 0x01020304u);
  EXPECT_EQ(out, (std::array<uint8_t, 9>{0, 0x01, 0x02, 0x03, 0x04}));
  StoreLe64(out.data() + 1, 0xF807060504030201u);
  EXPECT_EQ(LoadBe64(out.data() + 1), 0x01020304050607F8u);
  StoreBe64(out.data() + 1, 0x01020304050607F8u);
  EXPECT_EQ(LoadLe64(out.data() + 1), 0xF807060504030201u);
}

}  // namespace
}  // namespace velt

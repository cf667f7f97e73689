/*
 * Tests of TMemBufferStream over a fixed 100-byte array holding 0..99. A write that does not fit
 * is refused whole, reads stop at the end of the range, and Seek moves from any origin without
 * bounds checks. SetSize never changes the size.
 */
#include "service/protocol/mem_buffer_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace velt {
namespace {

using Origin = TMemBufferStream::Origin;

class AMemBufferStream : public ::testing::Test {
 protected:
  AMemBufferStream() {
    for (size_t i = 0; i < range_.size(); ++i) range_[i] = static_cast<uint8_t>(i);
  }
  std::array<uint8_t, 100> range_;
  TMemBufferStream stream_{range_};
};

TEST_F(AMemBufferStream, RefusesAWriteThatDoesNotFitAndWritesNothing) {
  std::array<uint8_t, 10> ten;
  ten.fill(0xEE);
  ASSERT_EQ(stream_.Seek(95, Origin::kBeginning), 95);
  // Ten bytes at 95 would end at 105, past 100, so Write returns 0, leaves the position at 95 and
  // changes no byte.
  EXPECT_EQ(stream_.Write(ten.data(), ten.size()), 0u);
  EXPECT_EQ(stream_.position(), 95);
  for (size_t i = 0; i < range_.size(); ++i) EXPECT_EQ(range_[i], i) << i;
  // Five bytes still fit.
  EXPECT_EQ(stream_.Write(ten.data(), 5), 5u);
  EXPECT_EQ(stream_.position(), 100);
  EXPECT_EQ(range_[99], 0xEE);
}

TEST_F(AMemBufferStream, ReadsUpToTheEndOfTheRange) {
  std::array<uint8_t, 10> out{};
  // 100 - 4 puts the position at 96, so only 96..99 are read.
  stream_.Seek(-4, Origin::kEnd);
  EXPECT_EQ(stream_.Read(out.data(), out.size()), 4u);
  EXPECT_EQ(out[0], 96);
  EXPECT_EQ(out[3], 99);
  EXPECT_EQ(stream_.Read(out.data(), out.size()), 0u);
}

TEST_F(AMemBufferStream, SeeksFromEachOriginWithoutChecks) {
  EXPECT_EQ(stream_.Seek(10, Origin::kBeginning), 10);
  EXPECT_EQ(stream_.Seek(5, Origin::kCurrent), 15);
  EXPECT_EQ(stream_.Seek(7, Origin::kEnd), 107);
  // 107 - 200 gives -93; Seek accepts a negative position.
  EXPECT_EQ(stream_.Seek(-200, Origin::kCurrent), -93);
  // Outside the range nothing is read or written.
  uint8_t byte = 0;
  EXPECT_EQ(stream_.Read(&byte, 1), 0u);
  EXPECT_EQ(stream_.Write(&byte, 1), 0u);
}

TEST_F(AMemBufferStream, NeverChangesSize) {
  stream_.SetSize(1000);
  EXPECT_EQ(stream_.size(), 100);
  stream_.SetSize(0);
  EXPECT_EQ(stream_.size(), 100);
}

}  // namespace
}  // namespace velt

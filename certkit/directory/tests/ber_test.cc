/*
 * Tests the BER checks. IsOneBerElement runs over a table of byte strings, each with its expected
 * verdict and reason, and ReadFrameHeader gets partial and malformed message starts. Nested builds
 * the inputs at and just past kMaxBerDepth.
 */
#include "certkit/directory/ber.h"

#include <gtest/gtest.h>

#include <vector>

namespace velt::certkit::ldap {
namespace {

// A SEQUENCE nested `levels` deep around an empty one.
std::vector<uint8_t> Nested(int levels) {
  // Each wrap uses the 0x82 two-octet length and adds 4 bytes, so 1 level is 2 bytes, 2 levels 6
  // and 3 levels 10; inner sizes must stay below 65536.
  std::vector<uint8_t> v = {0x30, 0x00};
  for (int i = 1; i < levels; ++i) {
    std::vector<uint8_t> outer = {0x30, 0x82, static_cast<uint8_t>(v.size() >> 8),
                                  static_cast<uint8_t>(v.size())};
    outer.insert(outer.end(), v.begin(), v.end());
    v = outer;
  }
  return v;
}

struct BerCase {
  const char* why;
  std::vector<uint8_t> bytes;
  bool accepted;
};

TEST(LdapBer, AcceptsEveryDefiniteLengthFormAndRefusesTheRest) {
  const BerCase cases[] = {
      {"short form", {0x30, 0x03, 0x02, 0x01, 0x05}, true},
      {"four-octet length for a short sequence (common among clients)",
       {0x30, 0x84, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05},
       true},
      {"long form inside too", {0x30, 0x05, 0x04, 0x81, 0x02, 'a', 'b'}, true},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, false},
      {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05}, false},
      {"length beyond the input", {0x30, 0x84, 0x00, 0x00, 0x00, 0x09, 0x02, 0x01, 0x05}, false},
      {"inner length beyond its sequence", {0x30, 0x03, 0x02, 0x05, 0x05}, false},
      {"bytes after the element", {0x30, 0x00, 0x00}, false},
      {"multi-octet tag", {0x1F, 0x81, 0x00}, false},
      {"empty input", {}, false},
      {"nesting at the bound", Nested(kMaxBerDepth), true},
      {"nesting beyond the bound", Nested(kMaxBerDepth + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string why;
    EXPECT_EQ(IsOneBerElement(c.bytes, &why), c.accepted) << why;
    if (!c.accepted) {
      // Every refusal must give a reason; the reason of an acceptance is not checked.
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(LdapBer, FrameHeaderWaitsForMoreBytesAndRefusesWhatNoMessageHas) {
  std::string why;
  // Too few bytes to know the length is not an error: the result is false with why left empty,
  // which means waiting for more bytes.
  EXPECT_FALSE(ReadFrameHeader(std::vector<uint8_t>{0x30}, &why));
  EXPECT_TRUE(why.empty());
  EXPECT_FALSE(ReadFrameHeader(std::vector<uint8_t>{0x30, 0x84, 0x00}, &why));
  EXPECT_TRUE(why.empty());

  const auto h = ReadFrameHeader(std::vector<uint8_t>{0x30, 0x84, 0x00, 0x20, 0x00, 0x01}, &why);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_size, 6u);
  // After 0x84 the four octets 00 20 00 01 give length 0x200001, and the total adds the 6 header
  // bytes.
  EXPECT_EQ(h->total_size, 6u + 0x200001u);

  EXPECT_FALSE(ReadFrameHeader(std::vector<uint8_t>{0x30, 0x80}, &why));
  EXPECT_EQ(why, "indefinite length");
  EXPECT_FALSE(ReadFrameHeader(std::vector<uint8_t>{0x30, 0x85, 0, 0, 0, 0, 1}, &why));
  EXPECT_EQ(why, "more than four length octets");
}

}  // namespace
}  // namespace velt::certkit::ldap

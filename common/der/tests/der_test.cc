#include "common/der/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace velt::der {
namespace {

using testing::Hex;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(DerHeader, ReadsShortAndLongDefiniteLengths) {
  struct Case {
    std::vector<uint8_t> in;
    size_t length;
    size_t header_size;
  } cases[] = {
      {Bytes({0x04, 0x00}), 0, 2},
      {Bytes({0x04, 0x7F}), 0x7F, 2},
      {Bytes({0x04, 0x81, 0x80}), 0x80, 3},
      {Bytes({0x04, 0x82, 0x01, 0x00}), 0x100, 4},
  };
  for (auto& c : cases) {
    c.in.resize(c.header_size + c.length);
    const auto h = DecodeHeader(c.in);
    ASSERT_TRUE(h) << Hex(c.in);
    EXPECT_EQ(h->length, c.length);
    EXPECT_EQ(h->header_size, c.header_size);
  }
}

TEST(DerHeader, RefusesWhatDerDoesNotAllowWithItsReason) {
  struct Case {
    std::vector<uint8_t> in;
    Lengths rule;
    const char* why;
  } cases[] = {
      {Bytes({0x30}), Lengths::kMinimal, "truncated header"},
      {Bytes({0x30, 0x80, 0x00, 0x00}), Lengths::kAnyDefinite, "indefinite length"},
      {Bytes({0x04, 0x85, 0, 0, 0, 0, 1, 0}), Lengths::kAnyDefinite,
       "more than four length octets"},
      {Bytes({0x04, 0x82, 0x01}), Lengths::kAnyDefinite, "truncated length"},
      {Bytes({0x04, 0x03, 0x01, 0x02}), Lengths::kAnyDefinite, "content runs past the end"},
      {Bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}), Lengths::kAnyDefinite,
       "content runs past the end"},
      {Bytes({0x04, 0x81, 0x01, 0x00}), Lengths::kMinimal, "length not in its shortest form"},
      {Bytes({0x04, 0x82, 0x00, 0x80}), Lengths::kMinimal, "length not in its shortest form"},
      {Bytes({0x1F, 0x01, 0x00}), Lengths::kAnyDefinite, "multi-octet tag"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(DecodeHeader(c.in, c.rule, &why)) << Hex(c.in);
    EXPECT_EQ(why, c.why) << Hex(c.in);
  }
  // The long form where the short one would do passes only when asked for.
  EXPECT_TRUE(DecodeHeader(Bytes({0x04, 0x81, 0x01, 0x00}), Lengths::kAnyDefinite));
}

TEST(DerHeader, WritesTheShortestForm) {
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {0, "3000"},
      {127, "307f"},
      {128, "308180"},
      {255, "3081ff"},
      {256, "30820100"},
      {65536, "3083010000"},
      {0xFFFFFFFF, "3084ffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendHeader(0x30, c.length, out);
    EXPECT_EQ(Hex(out), c.header);
    EXPECT_EQ(HeaderSize(c.length), out.size());
  }
  uint8_t small[2];
  EXPECT_EQ(WriteHeader(0x30, 300, small), 0u);
}

TEST(DerReader, WalksNestedElementsAndStopsAtTheEnd) {
  Writer w;
  w.AddNested(kSequence, [](Writer& seq) {
    seq.AddUnsigned(0x80).AddOid("1.2.643.2.2.3").Add(kOctetString, Bytes({1, 2}));
  });
  EXPECT_EQ(Hex(w.bytes()), "30100202008006062a850302020304020102");
  Reader r(w.bytes());
  auto seq = r.Enter(kSequence);
  ASSERT_TRUE(seq);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(seq->ReadUnsigned(), 0x80u);
  EXPECT_FALSE(seq->Read(kInteger));  // an OID is next: the cursor stays
  EXPECT_EQ(seq->error(), "unexpected tag");
  EXPECT_EQ(seq->ReadOid(), "1.2.643.2.2.3");
  EXPECT_EQ(Hex(*seq->Read(kOctetString)), "0102");
  EXPECT_TRUE(seq->empty());
  EXPECT_FALSE(seq->ReadAny());
  EXPECT_EQ(seq->error(), "no element left");
}

TEST(DerReader, RefusesIntegersDerForbids) {
  struct Case {
    std::vector<uint8_t> in;
    const char* why;
  } cases[] = {
      {Bytes({0x02, 0x00}), "empty INTEGER"},
      {Bytes({0x02, 0x01, 0x80}), "negative INTEGER"},
      {Bytes({0x02, 0x02, 0x00, 0x7F}), "INTEGER not in its shortest form"},
      {Bytes({0x02, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "INTEGER too large"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    EXPECT_FALSE(r.ReadUnsigned()) << Hex(c.in);
    EXPECT_EQ(r.error(), c.why);
    EXPECT_EQ(r.remaining().size(), c.in.size()) << "a failed read does not advance";
  }
}

TEST(DerWriter, WritesUnsignedIntegersShortestWithSignOctet) {
  struct Case {
    uint64_t value;
    std::string der;
  } cases[] = {{0, "020100"},
               {0x7F, "02017f"},
               {0x80, "02020080"},
               {0x010203, "0203010203"},
               {0xFFFFFFFF, "020500ffffffff"},
               {0xFFFFFFFFFFFFFFFF, "020900ffffffffffffffff"}};
  for (const auto& c : cases) {
    Writer w;
    w.AddUnsigned(c.value);
    EXPECT_EQ(Hex(w.bytes()), c.der);
    Reader r(w.bytes());
    EXPECT_EQ(r.ReadUnsigned(), c.value);
  }
}

TEST(DerOid, EncodesAndDecodesInsideTheLimits) {
  struct Case {
    std::string text;
    std::string content;
  } cases[] = {
      {"1.2.840.113549.1.7.2", "2a864886f70d010702"},
      {"2.5.4.3", "550403"},
      {"2.39.1", "7701"},
      {"0.0", "00"},
      {"1.2.643.2.2.35.1", "2a850302022301"},
      {"1.3.6.1.4.1.32473.2.10", "2b0601040181fd59020a"},
      {"1.2.268435455", "2affffff7f"},
      {"1.2.12345678.12345678.12345678.1", "2a85f1c24e85f1c24e85f1c24e01"},  // 32 characters
  };
  for (const auto& c : cases) {
    const auto content = OidContent(c.text);
    ASSERT_TRUE(content) << c.text;
    EXPECT_EQ(Hex(*content), c.content);
    EXPECT_EQ(OidText(*content), c.text);
  }
}

TEST(DerOid, RefusesTextsAndOctetsOutsideTheLimits) {
  const char* texts[] = {
      "",                                           // no arcs
      "1",                                          // one arc
      "3.1",                                        // first arc above 2
      "1.40",                                       // second arc does not fit the first octet
      "1.2.268435456",                              // arc of 2^28
      "1..2",                                       // empty arc
      "1.2.x",                                      // not a digit
      "1.02",                                       // leading zero
      "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17",  // 17 arcs
  };
  for (const char* t : texts) EXPECT_FALSE(OidContent(t)) << t;

  const std::vector<uint8_t> octets[] = {
      {},                                           // empty
      Bytes({0x78}),                                // first octet 120: not the div-40 split
      Bytes({0x2A, 0x86}),                          // last subidentifier unfinished
      Bytes({0x2A, 0x80, 0x01}),                    // leading 0x80 octet
      Bytes({0x2A, 0x81, 0x80, 0x80, 0x80, 0x00}),  // arc of 2^28
      // 1.2.12345678.12345678.12345678.12: 33 characters, one more than the limit
      Bytes({0x2A, 0x85, 0xF1, 0xC2, 0x4E, 0x85, 0xF1, 0xC2, 0x4E, 0x85, 0xF1, 0xC2, 0x4E, 0x0C}),
  };
  for (const auto& o : octets) EXPECT_FALSE(OidText(o)) << Hex(o);
}

}  // namespace
}  // namespace velt::der

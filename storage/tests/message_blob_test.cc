/*
 * Tests the byte layout of a stored message blob. The body comes first, then the optional
 * envelope, then a 12-byte trailer. The trailer holds the body and envelope sizes as big-endian
 * 32-bit words and a big-endian CRC-32 of everything before the CRC. Every edit rebuilds the whole
 * blob. A load is refused when the input is shorter than a trailer, when the CRC mismatches, or
 * when the sizes overrun. Only the short-input refusal keeps the previous content; the others
 * leave the object empty.
 */
#include "storage/internal/message_blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "platform/error.h"
#include "storage/storage_codes.h"
#include "testing/bytes.h"

namespace velt {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CodeOf;
using ::testing::ElementsAreArray;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The CRC of the blob, bit by bit from its definition (MSB first, poly
// 0x04C11DB7, init 0, no final XOR): a reference independent of the table
// code under test.
uint32_t BitwiseCrc(std::span<const uint8_t> data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) {
    // Each byte enters at the top of the register and is shifted out bit by bit, with the
    // polynomial XORed in whenever the top bit falls off.
    crc ^= uint32_t{byte} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// "hello" as a blob without an envelope. The CRC 9A 7C 0B CD was computed
// once, outside this code, by the bitwise loop above written in python3 over
// the 13 bytes "hello" 00 00 00 05 00 00 00 00.
const Bytes kHelloBlob = {'h',  'e',  'l',  'l',  'o',  0x00, 0x00, 0x00, 0x05,
                          0x00, 0x00, 0x00, 0x00, 0x9A, 0x7C, 0x0B, 0xCD};

TEST(AMessageBlob, StartsEmpty) {
  MessageBlob blob;
  EXPECT_FALSE(blob.has_body());
  EXPECT_FALSE(blob.has_attributes());
  EXPECT_FALSE(blob.trailer_valid());
  EXPECT_TRUE(blob.bytes().empty());
  // A missing part throws, and CodeOf returns the thrown code. An empty blob has no trailer, so
  // even Crc refuses.
  EXPECT_EQ(CodeOf([&] { blob.Body(); }), kStorageNoBody);
  EXPECT_EQ(CodeOf([&] { blob.Envelope(); }), kStorageNoAttributes);
  EXPECT_EQ(CodeOf([&] { blob.Crc(); }), kStorageFailed);
}

// The 17 bytes are the 5 body bytes plus 12 trailer bytes: body size 5, envelope size 0, then the
// CRC over the first 13.
TEST(AMessageBlob, LaysOutAFiveByteBodyAsSeventeenBytes) {
  MessageBlob blob;
  blob.SetBody(ToBytes("hello"));
  EXPECT_THAT(Of(blob.bytes()), ElementsAreArray(kHelloBlob));
  EXPECT_EQ(blob.Crc(), 0x9A7C0BCDu);
  // Checking the same constant with the independent loop keeps a table error in the tested code
  // from going unseen.
  EXPECT_EQ(BitwiseCrc(std::span(kHelloBlob).first(13)), 0x9A7C0BCDu);
  EXPECT_TRUE(blob.has_body());
  EXPECT_FALSE(blob.has_attributes());
}

TEST(AMessageBlob, LoadsTheSeventeenBytesAsABodyWithoutAttributes) {
  MessageBlob blob;
  blob.Load(kHelloBlob);
  // The envelope size of 0 in the trailer is what makes has_attributes false.
  EXPECT_TRUE(blob.trailer_valid());
  EXPECT_TRUE(blob.has_body());
  EXPECT_FALSE(blob.has_attributes());
  EXPECT_EQ(Of(blob.Body()), ToBytes("hello"));
}

TEST(AMessageBlob, PutsTheEnvelopeBetweenBodyAndTrailer) {
  MessageBlob blob;
  blob.SetBody(ToBytes("body"));
  blob.SetEnvelope(ToBytes("<m/>"));
  Bytes expected = ToBytes("body<m/>");
  // The trailer gives body size 4 and envelope size 4, and the CRC covers the body, the envelope
  // and both size words.
  expected.insert(expected.end(), {0, 0, 0, 4, 0, 0, 0, 4});
  const uint32_t crc = BitwiseCrc(expected);
  expected.insert(expected.end(), {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  EXPECT_THAT(Of(blob.bytes()), ElementsAreArray(expected));
  EXPECT_EQ(Of(blob.Envelope()), ToBytes("<m/>"));
  EXPECT_EQ(Of(blob.Body()), ToBytes("body"));
}

TEST(AMessageBlob, GivesTheSameBytesWhicheverPartIsSetFirst) {
  MessageBlob body_first;
  body_first.SetBody(ToBytes("the body"));
  body_first.SetEnvelope(ToBytes("<envelope/>"));
  MessageBlob envelope_first;
  envelope_first.SetEnvelope(ToBytes("<envelope/>"));
  envelope_first.SetBody(ToBytes("the body"));
  // The layout depends only on the two parts, not on the order in which they were set.
  EXPECT_THAT(Of(body_first.bytes()), ElementsAreArray(Of(envelope_first.bytes())));
}

TEST(AMessageBlob, ReplacesEachPartKeepingTheOther) {
  MessageBlob blob;
  blob.SetEnvelope(ToBytes("<a/>"));
  blob.SetBody(ToBytes("long body text"));
  blob.SetBody(ToBytes("short"));
  blob.SetEnvelope(ToBytes("<longer-envelope/>"));
  EXPECT_EQ(Of(blob.Body()), ToBytes("short"));
  EXPECT_EQ(Of(blob.Envelope()), ToBytes("<longer-envelope/>"));
  // That is 5 body bytes plus 18 envelope bytes plus 12 trailer bytes. Nothing of the longer old
  // body or the shorter old envelope survives the rebuilds.
  EXPECT_EQ(blob.bytes().size(), 5u + 18u + 12u);
  EXPECT_EQ(blob.Crc(), BitwiseCrc(blob.bytes().first(blob.bytes().size() - 4)));
}

TEST(AMessageBlob, AcceptsItsOwnBytesAsInput) {
  MessageBlob blob;
  blob.SetBody(ToBytes("hello"));
  blob.SetEnvelope(ToBytes("<x/>"));
  const Bytes before = Of(blob.bytes());
  // These spans point into the blob's own bytes, so each call must finish reading its input before
  // it rebuilds them; the unchanged bytes show that it does.
  blob.Load(blob.bytes());
  EXPECT_EQ(Of(blob.bytes()), before);
  blob.SetBody(blob.Body());
  EXPECT_EQ(Of(blob.bytes()), before);
  blob.SetEnvelope(blob.Envelope());
  EXPECT_EQ(Of(blob.bytes()), before);
}

TEST(AMessageBlob, ReportsAnEmptyBodyThatWasSetButNotOneThatWasLoaded) {
  MessageBlob blob;
  // An empty body that was set counts as present. Once written, though, its trailer records size
  // 0, and a load treats that as no body.
  blob.SetBody({});
  EXPECT_TRUE(blob.has_body());
  EXPECT_TRUE(blob.Body().empty());
  const Bytes bytes = Of(blob.bytes());
  MessageBlob loaded;
  loaded.Load(bytes);
  EXPECT_FALSE(loaded.has_body());
  EXPECT_FALSE(loaded.has_attributes());
  EXPECT_TRUE(loaded.trailer_valid());
}

TEST(AMessageBlob, RefusesBlobsShorterThanTheTrailerAndKeepsItsState) {
  MessageBlob blob;
  blob.Load(kHelloBlob);
  // Every length from 0 to 11 is too short to hold a trailer, and the content loaded before must
  // survive unchanged.
  for (size_t n = 0; n < kBlobTrailerSize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(CodeOf([&] { blob.Load(std::span(kHelloBlob).first(n)); }), kStorageBlobTooShort);
    EXPECT_THAT(Of(blob.bytes()), ElementsAreArray(kHelloBlob));
  }
}

TEST(AMessageBlob, RefusesEverySingleByteChangeAndIsLeftEmpty) {
  MessageBlob source;
  source.SetBody(ToBytes("hello"));
  source.SetEnvelope(ToBytes("<e/>"));
  const Bytes good = Of(source.bytes());
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit or every bit of each byte, in the body,
    // envelope, sizes and CRC alike. CRC-32 detects every such single-byte change.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " xor " << int{flip});
      Bytes bad = good;
      bad[i] ^= flip;
      MessageBlob blob;
      // Loading the good bytes first gives the failed load something to discard, so the emptiness
      // checks mean something.
      blob.Load(good);
      EXPECT_EQ(CodeOf([&] { blob.Load(bad); }), kStorageCrcMismatch);
      EXPECT_TRUE(blob.bytes().empty());
      EXPECT_FALSE(blob.has_body() || blob.has_attributes() || blob.trailer_valid());
    }
  }
}

TEST(AMessageBlob, RefusesEveryTruncationOfAValidBlob) {
  MessageBlob source;
  source.SetBody(ToBytes("hello"));
  source.SetEnvelope(ToBytes("<e/>"));
  const Bytes good = Of(source.bytes());
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    MessageBlob blob;
    // Shorter than a trailer, or a "trailer" whose CRC cannot match.
    const int64_t code = CodeOf([&] { blob.Load(std::span(good).first(n)); });
    EXPECT_TRUE(code == kStorageBlobTooShort || code == kStorageCrcMismatch) << code;
    EXPECT_TRUE(blob.bytes().empty());
  }
}

// A trailer with a correct CRC whose lengths claim more than the blob holds:
// refused before anything reads past the end.
TEST(AMessageBlob, RefusesATrailerThatClaimsMoreBytesThanTheBlobHas) {
  struct Case {
    const char* why;
    uint32_t body_size;
    uint32_t envelope_size;
    int64_t code;
  };
  // Each blob is "hello" plus a trailer with a correct CRC, and the claimed sizes must fit in
  // those 5 bytes. So 5+0, 3+2 and 2+1 pass, while 6+0 and 5+1 are refused. The last case adds to
  // 7 when wrapped to 32 bits and is still refused.
  const Case cases[] = {
      {"exact", 5, 0, 0},
      {"body and envelope share the bytes", 3, 2, 0},
      {"less than held", 2, 1, 0},
      {"body one too long", 6, 0, kStorageBlobTooShort},
      {"envelope one too long", 5, 1, kStorageBlobTooShort},
      {"huge body", 0x7FFFFFFF, 0, kStorageBlobTooShort},
      {"sum wraps 32 bits", 0xFFFFFFFF, 0x00000008, kStorageBlobTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bad = ToBytes("hello");
    bad.resize(5 + kBlobTrailerSize);
    // The trailer is written twice. The first write puts the size words in place with CRC 0; the
    // second adds the CRC of every byte before its own 4.
    MessageBlob::WriteTrailer(bad.data() + 5, c.body_size, c.envelope_size, 0);
    MessageBlob::WriteTrailer(bad.data() + 5, c.body_size, c.envelope_size,
                              Crc32(bad.data(), bad.size() - 4));
    MessageBlob blob;
    EXPECT_EQ(CodeOf([&] { blob.Load(bad); }), c.code);
    // A code of 0 means the load threw nothing.
    if (c.code != 0) {
      EXPECT_TRUE(blob.bytes().empty());
    } else {
      EXPECT_EQ(blob.Body().size(), c.body_size);
      // The attributes are present exactly when the claimed envelope size is non-zero.
      EXPECT_EQ(blob.has_attributes(), c.envelope_size > 0);
      if (blob.has_attributes()) {
        EXPECT_EQ(blob.Envelope().size(), c.envelope_size);
      }
    }
  }
}

TEST(AMessageBlob, KeepsTheEnvelopeBeforeTheTrailerOfALooseBlob) {
  // B + A + 12 below the length: the body is at the front, the envelope
  // right before the trailer, the bytes between are dropped on the next edit.
  Bytes loose = ToBytes("bodyGAP<e/>");
  loose.resize(loose.size() + kBlobTrailerSize);
  // The trailer sits at offset 11 and claims 4 body bytes ("body") and 4 envelope bytes ("<e/>"),
  // which leaves "GAP" unclaimed between them.
  MessageBlob::WriteTrailer(loose.data() + 11, 4, 4, 0);
  MessageBlob::WriteTrailer(loose.data() + 11, 4, 4, Crc32(loose.data(), loose.size() - 4));
  MessageBlob blob;
  blob.Load(loose);
  EXPECT_EQ(Of(blob.Envelope()), ToBytes("<e/>"));
  blob.SetBody(ToBytes("new"));
  EXPECT_EQ(Of(blob.Envelope()), ToBytes("<e/>"));
  // After the edit the blob is 3 body bytes, 4 envelope bytes and a 12-byte trailer; GAP is gone.
  EXPECT_EQ(blob.bytes().size(), 3u + 4u + 12u);
}

}  // namespace
}  // namespace velt

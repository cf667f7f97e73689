// SHA-1 and SHA-512 against FIPS 180-2, and the two SHA-1 code paths
// against each other.
#include <gtest/gtest.h>

#include "cryptprov/algorithms/sha1.h"
#include "cryptprov/algorithms/sha512.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"

namespace velt::cryptprov {
namespace {

using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;

std::vector<uint8_t> Message(const testing::VectorCase& c) {
  std::vector<uint8_t> unit = c.Bytes("Text");
  uint64_t repeat = c.Has("Repeat") ? c.Number("Repeat") : 1;
  std::vector<uint8_t> out;
  for (uint64_t i = 0; i < repeat; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(Sha, MatchesFips180Vectors) {
  auto cases = testing::ReadVectorFile("sha.vec");
  ASSERT_EQ(cases.size(), 8u);
  for (bool portable : {false, true}) {
    Sha1::ForcePortableForTesting(portable);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Where() + (portable ? " (portable)" : ""));
      auto message = Message(c);
      if (c.section == "SHA-1") {
        Sha1 sha;
        EXPECT_EQ(Hex(HashAll(sha, message)), Hex(c.Bytes("Out")));
      } else {
        ASSERT_EQ(c.section, "SHA-512");
        Sha512 sha;
        EXPECT_EQ(Hex(HashAll(sha, message)), Hex(c.Bytes("Out")));
      }
      EXPECT_TRUE(c.Unused().empty());
    }
  }
  Sha1::ForcePortableForTesting(false);
}

TEST(Sha, PiecesEqualOneShotAroundTheBlockEdges) {
  std::mt19937_64 rng(testing::TestSeed(9));
  for (size_t size : {0u, 55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 300u}) {
    SCOPED_TRACE(size);
    auto data = RandomBytes(rng, size);
    Sha1 sha1_whole, sha1_pieces;
    Sha512 sha512_whole, sha512_pieces;
    auto e1 = HashAll(sha1_whole, data);
    auto e512 = HashAll(sha512_whole, data);
    testing::ForPieces(size, {1, 63, 2, 129}, [&](size_t off, size_t n) {
      sha1_pieces.Update({data.data() + off, n});
      sha512_pieces.Update({data.data() + off, n});
    });
    std::vector<uint8_t> v1(20), v512(64);
    sha1_pieces.Final(v1);
    sha512_pieces.Final(v512);
    EXPECT_EQ(Hex(v1), Hex(e1));
    EXPECT_EQ(Hex(v512), Hex(e512));
  }
}

TEST(Sha, ProcessorAndPortableSha1Agree) {
  if (!Sha1::UsesShaExtensions()) GTEST_SKIP() << "processor without SHA extensions";
  std::mt19937_64 rng(testing::TestSeed(10));
  for (int i = 0; i < 200; ++i) {
    auto data = RandomBytes(rng, rng() % 1000);
    Sha1 fast;
    auto a = HashAll(fast, data);
    Sha1::ForcePortableForTesting(true);
    Sha1 slow;
    auto b = HashAll(slow, data);
    Sha1::ForcePortableForTesting(false);
    ASSERT_EQ(Hex(a), Hex(b)) << "length " << data.size();
  }
}

}  // namespace
}  // namespace velt::cryptprov

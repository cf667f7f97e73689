// GOST R 34.11-94 (CALG_TGR3411 and any table) and CALG_HSKARST.
#include "cryptprov/algorithms/gostr3411_94.h"

#include <gtest/gtest.h>

#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"

namespace velt::cryptprov {
namespace {

using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;

// The message of a case: Text (or In) repeated Repeat times.
std::vector<uint8_t> Message(const testing::VectorCase& c) {
  std::vector<uint8_t> unit = c.Has("Text") ? c.Bytes("Text") : c.Bytes("In");
  uint64_t repeat = c.Has("Repeat") ? c.Number("Repeat") : 1;
  std::vector<uint8_t> out;
  out.reserve(unit.size() * repeat);
  for (uint64_t i = 0; i < repeat; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(GostR341194, MatchesPublishedVectors) {
  const Gost28147Tables test_params(kGostR341194TestParams);
  const Gost28147Tables cryptopro(kGostR341194CryptoProParams);
  auto cases = testing::ReadVectorFile("gostr3411_94.vec");
  ASSERT_EQ(cases.size(), 18u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where());
    const Gost28147Tables* tables = nullptr;
    if (c.section == "GostR3411-94-TestParamSet") tables = &test_params;
    if (c.section == "GostR3411-94-CryptoProParamSet") tables = &cryptopro;
    ASSERT_NE(tables, nullptr) << "unknown section";
    GostR341194 hash(*tables);
    EXPECT_EQ(Hex(HashAll(hash, Message(c))), Hex(c.Bytes("Out")));
    EXPECT_TRUE(c.Unused().empty());
  }
}

TEST(GostR341194, PiecesCopiesAndResetAgreeWithOneShot) {
  std::mt19937_64 rng(testing::TestSeed(5));
  for (size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 200u}) {
    SCOPED_TRACE(size);
    auto data = RandomBytes(rng, size);
    GostR341194 whole;
    auto expected = HashAll(whole, data);
    GostR341194 pieces;
    testing::ForPieces(size, {1, 30, 2, 33}, [&](size_t off, size_t n) {
      pieces.Update({data.data() + off, n});
    });
    GostR341194 copy = pieces;  // Duplicating continues independently.
    std::vector<uint8_t> a(32), b(32);
    pieces.Final(a);
    copy.Final(b);
    EXPECT_EQ(Hex(a), Hex(expected));
    EXPECT_EQ(Hex(b), Hex(expected));
    // Final leaves the object ready for a new message.
    EXPECT_EQ(Hex(HashAll(pieces, data)), Hex(expected));
  }
}

TEST(GostR341194, HskarstDiffersFromTgr3411) {
  for (const std::string text : {"", "abc", "The quick brown fox jumps over the lazy dog"}) {
    SCOPED_TRACE(text);
    GostR341194 tgr;
    GostR341194 hsk = GostR341194::Hskarst();
    auto data = testing::BytesOf(text);
    EXPECT_NE(Hex(HashAll(tgr, data)), Hex(HashAll(hsk, data)));
  }
}

TEST(GostR341194, StartVectorSeedsEveryMessage) {
  uint8_t start[32];
  for (int i = 0; i < 32; ++i) start[i] = static_cast<uint8_t>(i + 1);
  auto data = testing::BytesOf("entropy record");
  GostR341194 plain, seeded;
  seeded.SetStartVector(start);
  auto first = HashAll(seeded, data);
  EXPECT_NE(Hex(first), Hex(HashAll(plain, data)));
  EXPECT_EQ(Hex(HashAll(seeded, data)), Hex(first));
}

}  // namespace
}  // namespace velt::cryptprov

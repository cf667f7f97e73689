#include "certkit/der/der_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "common/der/der.h"
#include "testing/bytes.h"

namespace velt::certkit {
namespace {

using testing::Hex;

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string TextOf(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }

std::vector<uint8_t> MachineOrder(uint32_t value) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

TEST(ADerTree, ReadsEachKindInItsRepresentation) {
  // SEQUENCE { INTEGER 010203, INTEGER (20 octets), BIT STRING 00 AABB,
  //            OID 1.2.643.2.2.3, [0] 0102, OCTET STRING 0304 }
  const std::string serial20 = "0102030405060708090a0b0c0d0e0f1011121314";
  const auto der = FromHex(
      "3030"
      "0203010203"
      "0214" +
      serial20 + "030300aabb" +
      "06062a8503020203"
      "80020102"
      "04020304");
  DerTree tree;
  ASSERT_EQ(tree.Parse(der), TreeResult::kOk);
  NodeValue v;
  ASSERT_EQ(tree.Read({}, &v), TreeResult::kOk);
  EXPECT_EQ(v.tag, 0x30);
  EXPECT_EQ(v.children, 6u);

  struct Case {
    uint32_t index;
    uint8_t tag;
    std::vector<uint8_t> value;
  } cases[] = {
      {0, 0x02, MachineOrder(0x010203)},  // 03 02 01 00 on a little-endian machine
      {1, 0x02, FromHex(serial20)},
      {2, 0x03, FromHex("aabb")},
      {3, 0x06, testing::BytesOf("1.2.643.2.2.3")},
      {4, 0x80, FromHex("0102")},
      {5, 0x04, FromHex("0304")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_EQ(tree.Read({c.index}, &v), TreeResult::kOk);
    EXPECT_EQ(v.tag, c.tag);
    EXPECT_EQ(Hex(v.value), Hex(c.value));
  }
  if constexpr (std::endian::native == std::endian::little) {
    ASSERT_EQ(tree.Read({0}, &v), TreeResult::kOk);
    EXPECT_EQ(Hex(v.value), "03020100");
  }
  EXPECT_EQ(tree.Encode(), der);
}

TEST(ADerTree, WritesTheMirrorImageOfWhatItReads) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("3000")), TreeResult::kOk);
  const auto serial = MachineOrder(0x010203);
  const auto top_bit = MachineOrder(0x80);
  const auto long_int = FromHex("0102030405");
  const std::string oid = "1.2.840.113549.1.9.1";
  ASSERT_EQ(tree.Append({}, 0x02, serial), TreeResult::kOk);
  ASSERT_EQ(tree.Append({}, 0x02, top_bit), TreeResult::kOk);
  ASSERT_EQ(tree.Append({}, 0x02, long_int), TreeResult::kOk);
  ASSERT_EQ(tree.Append({}, 0x03, FromHex("aabb")), TreeResult::kOk);
  ASSERT_EQ(tree.Append({}, 0x06, testing::BytesOf(oid)), TreeResult::kOk);
  ASSERT_EQ(tree.Append({}, 0xA0, FromHex("0500")), TreeResult::kOk);
  EXPECT_EQ(Hex(tree.Encode()),
            "3024"
            "0203010203"
            "02020080"
            "02050102030405"
            "030300aabb"
            "06092a864886f70d010901"
            "a0020500");
  NodeValue v;
  ASSERT_EQ(tree.Read({5, 0}, &v), TreeResult::kOk);  // the constructed value's child
  EXPECT_EQ(v.tag, 0x05);

  // INTEGERs of 1 to 3 bytes have no meaning; a malformed OID text is refused.
  EXPECT_EQ(tree.Append({}, 0x02, FromHex("01")), TreeResult::kBadValue);
  EXPECT_EQ(tree.Append({}, 0x06, testing::BytesOf("1.2.x")), TreeResult::kBadValue);
  EXPECT_EQ(tree.Append({0}, 0x02, serial), TreeResult::kNotConstructed);
  EXPECT_EQ(tree.Append({}, 0x1F, {}), TreeResult::kBadValue);  // multi-octet tag
}

TEST(ADerTree, RewritesHeadersUpToTheRootWhenLengthsChange) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("30023000")), TreeResult::kOk);
  const std::vector<uint8_t> big(200, 0x55);
  ASSERT_EQ(tree.Append({0}, 0x04, big), TreeResult::kOk);
  std::vector<uint8_t> expected = FromHex(
      "3081ce"
      "3081cb"
      "0481c8");
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(tree.Encode(), expected);
  EXPECT_EQ(tree.EncodedSize(), expected.size());
  const uint32_t first[] = {0, 0};
  ASSERT_EQ(tree.Delete(first), TreeResult::kOk);
  EXPECT_EQ(Hex(tree.Encode()), "30023000");
}

TEST(ADerTree, ReencodesLongFormLengthsShortest) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("3081030481000500")), TreeResult::kUnreadable)
      << "the inner 0481 00 ends past its parent";
  ASSERT_EQ(tree.Parse(FromHex("30810404810100")), TreeResult::kOk);
  EXPECT_EQ(Hex(tree.Encode()), "3003040100");
}

TEST(ADerTree, RefusesWhatIsNotOneWholeValue) {
  struct Case {
    const char* hex;
    TreeResult result;
    const char* reason;
  } cases[] = {
      {"", TreeResult::kUnreadable, "nothing"},
      {"300000", TreeResult::kUnreadable, "bytes after the value"},
      {"3002020100", TreeResult::kUnreadable, "length ends before the buffer"},
      {"30030202", TreeResult::kUnreadable, "child runs past its parent"},
      {"3004020100", TreeResult::kUnreadable, "length past the buffer"},
      {"30800000", TreeResult::kUnreadable, "indefinite length"},
      {"308500000000020000", TreeResult::kUnreadable, "five length octets"},
      {"3003020101ff", TreeResult::kUnreadable, "trailing octet"},
      {"300302010130", TreeResult::kUnreadable, "truncated child header"},
      {"1f0100", TreeResult::kUnreadable, "multi-octet tag"},
  };
  for (const auto& c : cases) {
    DerTree tree;
    EXPECT_EQ(tree.Parse(FromHex(c.hex)), c.result) << c.reason;
    EXPECT_FALSE(DerTree::Validate(FromHex(c.hex))) << c.reason;
    EXPECT_TRUE(tree.empty());
  }
}

// A megabyte of SEQUENCEs nested in each other: refused by the depth limit
// before any node is built, without recursing a level per SEQUENCE.
TEST(ADerTree, RefusesDeepNestingWithoutExhaustingTheStack) {
  std::vector<uint8_t> der;
  size_t inner = 0;
  std::vector<std::vector<uint8_t>> headers;
  while (inner < (size_t{1} << 20)) {
    std::vector<uint8_t> h;
    der::AppendHeader(0x30, inner, h);
    inner += h.size();
    headers.push_back(std::move(h));
  }
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    der.insert(der.end(), it->begin(), it->end());
  }
  ASSERT_GT(headers.size(), DerTree::kMaxDepth);
  DerTree tree;
  EXPECT_EQ(tree.Parse(der), TreeResult::kTooLarge);
  EXPECT_FALSE(DerTree::Validate(der));

  // Exactly at the limit it parses.
  std::vector<uint8_t> ok;
  for (size_t i = 0; i <= DerTree::kMaxDepth; ++i) {
    std::vector<uint8_t> wrapped;
    der::AppendHeader(0x30, ok.size(), wrapped);
    wrapped.insert(wrapped.end(), ok.begin(), ok.end());
    ok = std::move(wrapped);
  }
  EXPECT_EQ(tree.Parse(ok), TreeResult::kOk);
  EXPECT_EQ(tree.node_count(), DerTree::kMaxDepth + 1);
  // One more level through appending is refused as well.
  std::vector<uint32_t> deepest(DerTree::kMaxPath, 0);
  ASSERT_EQ(tree.Down(deepest), TreeResult::kOk);
  std::vector<uint32_t> rest(DerTree::kMaxDepth - DerTree::kMaxPath, 0);
  ASSERT_EQ(tree.Down(rest), TreeResult::kOk);
  EXPECT_EQ(tree.Append({}, 0x05, {}), TreeResult::kTooLarge);
}

// More nodes than the limit (about a megabyte of empty values) are refused
// while validating, before a node is built.
TEST(ADerTree, RefusesMoreNodesThanItsLimit) {
  const size_t children = DerTree::kMaxNodes;  // with the SEQUENCE, one too many
  std::vector<uint8_t> der;
  der::AppendHeader(0x30, 2 * children, der);
  for (size_t i = 0; i < children; ++i) der.insert(der.end(), {0x05, 0x00});
  DerTree tree;
  EXPECT_EQ(tree.Parse(der), TreeResult::kTooLarge);
  EXPECT_FALSE(DerTree::Validate(der));
  EXPECT_TRUE(tree.empty());
}

TEST(ADerTree, RefusesAnOidWhoseTextDoesNotFitTheRoom) {
  // 1.2.12345678.12345678.12345678.1 has 32 characters; one more digit is 33.
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("3020"
                               "060e2a85f1c24e85f1c24e85f1c24e01"
                               "060e2a85f1c24e85f1c24e85f1c24e0c")),
            TreeResult::kOk);
  NodeValue v;
  ASSERT_EQ(tree.Read({0}, &v), TreeResult::kOk);
  EXPECT_EQ(TextOf(v.value), "1.2.12345678.12345678.12345678.1");
  EXPECT_EQ(v.value.data()[v.value.size()], '\0');
  EXPECT_EQ(tree.Read({1}, &v), TreeResult::kBadValue);
  // Read as raw octets under another tag it is fine.
  ASSERT_EQ(tree.Retag(std::vector<uint32_t>{1}, 0x04), TreeResult::kOk);
  ASSERT_EQ(tree.Read({1}, &v), TreeResult::kOk);
  EXPECT_EQ(v.value.size(), 14u);
}

TEST(ADerTree, RetagsAnOctetStringAsASequenceAndBack) {
  DerTree tree;
  const auto der = FromHex(
      "3009"
      "0407"
      "30050203010001");
  ASSERT_EQ(tree.Parse(der), TreeResult::kOk);
  const std::vector<uint32_t> at = {0};
  ASSERT_EQ(tree.Retag(at, 0x30), TreeResult::kOk);
  NodeValue v;
  ASSERT_EQ(tree.Read({0, 0, 0}, &v), TreeResult::kOk);
  EXPECT_EQ(Hex(v.value), Hex(MachineOrder(0x010001)));
  ASSERT_EQ(tree.Down(at), TreeResult::kOk);
  ASSERT_EQ(tree.Retag({}, 0x04), TreeResult::kOk);
  ASSERT_EQ(tree.SetCursor({}), TreeResult::kOk);
  EXPECT_EQ(tree.Encode(), der);
  EXPECT_EQ(tree.node_count(), 2u);

  // Content that is not a series of TLVs stays primitive.
  ASSERT_EQ(tree.Parse(FromHex("30040402ffff")), TreeResult::kOk);
  EXPECT_EQ(tree.Retag(at, 0x30), TreeResult::kUnreadable);
  EXPECT_EQ(Hex(tree.Encode()), "30040402ffff");
}

TEST(ADerTree, WalksPathsAndMovesItsCursor) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("3008"
                               "3003020101"
                               "020102")),
            TreeResult::kOk);
  NodeValue v;
  EXPECT_EQ(tree.Read({2}, &v), TreeResult::kNoNode);
  EXPECT_EQ(tree.Read({0, 0, 0}, &v), TreeResult::kNoNode);
  const std::vector<uint32_t> too_long(DerTree::kMaxPath + 1, 0);
  EXPECT_EQ(tree.Read(too_long, &v), TreeResult::kNoNode);

  const std::vector<uint32_t> first = {0};
  ASSERT_EQ(tree.Down(first), TreeResult::kOk);
  ASSERT_EQ(tree.Read({0}, &v), TreeResult::kOk);
  EXPECT_EQ(v.value[0] | v.value[1] | v.value[2] | v.value[3], 1);
  ASSERT_EQ(tree.Up(1), TreeResult::kOk);
  EXPECT_EQ(tree.Up(1), TreeResult::kNoNode);
  ASSERT_EQ(tree.Read({1}, &v), TreeResult::kOk);
  ASSERT_EQ(tree.Down(first), TreeResult::kOk);
  ASSERT_EQ(tree.SetCursor(std::vector<uint32_t>{1}), TreeResult::kOk);
  ASSERT_EQ(tree.Read({}, &v), TreeResult::kOk);
  EXPECT_EQ(v.tag, 0x02);
  // Removing the node under the cursor puts the cursor on its parent.
  ASSERT_EQ(tree.Delete({}), TreeResult::kOk);
  ASSERT_EQ(tree.Read({}, &v), TreeResult::kOk);
  EXPECT_EQ(v.children, 1u);
  ASSERT_EQ(tree.Delete({}), TreeResult::kOk);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.Read({}, &v), TreeResult::kNoNode);
}

TEST(ADerTree, GrowsChildSlotsByDoubling) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("3000")), TreeResult::kOk);
  const size_t expected[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (size_t capacity : expected) {
    ASSERT_EQ(tree.Append({}, 0x05, {}), TreeResult::kOk);
    EXPECT_EQ(tree.ChildCapacity({}), capacity);
  }
}

TEST(ADerTree, ParsesIntoAndUnderANode) {
  DerTree tree;
  ASSERT_EQ(tree.Parse(FromHex("30053003020101")), TreeResult::kOk);
  const std::vector<uint32_t> first = {0};
  ASSERT_EQ(tree.ParseAt(first, FromHex("0403aabbcc")), TreeResult::kOk);
  ASSERT_EQ(tree.ParseAppend({}, FromHex("0500")), TreeResult::kOk);
  EXPECT_EQ(Hex(tree.Encode()), "30070403aabbcc0500");
  EXPECT_EQ(tree.ParseAppend(first, FromHex("0500")), TreeResult::kNotConstructed);
  EXPECT_EQ(tree.ParseAt(first, FromHex("0501")), TreeResult::kUnreadable);
  EXPECT_EQ(Hex(tree.Encode()), "30070403aabbcc0500");

  std::vector<uint8_t> small(tree.EncodedSize() - 1);
  EXPECT_EQ(tree.Encode({}, small), TreeResult::kBufferTooSmall);
}

}  // namespace
}  // namespace velt::certkit

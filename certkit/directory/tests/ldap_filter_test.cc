/*
 * Builds BER search filters by hand and checks, case by case, that MayMatchEntryNamed, which sees
 * only an entry's cn, never rules out an entry that Matches would accept. Leaf, Node and Present
 * write the three filter shapes the cases need. Each case is read back with BerReader before both
 * functions see it.
 */
#include "certkit/directory/ldap_filter.h"

#include <gtest/gtest.h>

#include "certkit/directory/ber.h"

namespace velt::certkit::ldap {
namespace {

// Writes a filter of two OCTET STRINGs, attribute type then assertion value, inside the given
// context tag, as the equality and ordering cases need.
std::vector<uint8_t> Leaf(uint8_t tag, const std::string& type, const std::string& value) {
  der::Writer w;
  w.AddNested(tag, [&](der::Writer& f) {
    f.Add(der::kOctetString, Bytes(type));
    f.Add(der::kOctetString, Bytes(value));
  });
  return w.Take();
}

// Nests already encoded filters under tag in the order given; AddRaw copies each child without a
// fresh header, so every child must already be whole BER.
std::vector<uint8_t> Node(uint8_t tag, const std::vector<std::vector<uint8_t>>& children) {
  der::Writer w;
  w.AddNested(tag, [&](der::Writer& f) {
    for (const auto& c : children) f.AddRaw(c);
  });
  return w.Take();
}

// A present filter carries the attribute type as the primitive content itself, with no inner OCTET
// STRING.
std::vector<uint8_t> Present(const std::string& type) {
  der::Writer w;
  w.Add(kFilterPresent, Bytes(type));
  return w.Take();
}

// A search passes over an entry by its name only when the full match would
// fail too: for every case, MayMatchEntryNamed is false only where Matches
// on an entry with that cn (and any other attributes) is false.
TEST(AFilter, IsDecidedByTheEntrysNameOnlyWhereCnDecidesIt) {
  // The entry has a mail besides its cn, so filters on mail leave MayMatchEntryNamed undecided
  // while Matches still sees the mail value.
  const Entry desk = {{"cn", {"Desk 1"}}, {"mail", {"desk@example"}}};
  struct Case {
    const char* why;
    std::vector<uint8_t> filter;
    bool may_match;  // for cn "Desk 1"
    bool matches;    // the entry above
  };
  // The second case spells the type CN, so the cn rule holds whatever the type's case; the third
  // shows equality compares whole values, not prefixes.
  const Case cases[] = {
      {"cn equal", Leaf(kFilterEquality, "cn", "Desk 1"), true, true},
      {"cn differs", Leaf(kFilterEquality, "CN", "Desk 10"), false, false},
      {"cn prefix of the assertion", Leaf(kFilterEquality, "cn", "Desk"), false, false},
      {"other attribute: undecided", Leaf(kFilterEquality, "mail", "x"), true, false},
      {"and with a cn that differs",
       Node(kFilterAnd,
            {Leaf(kFilterEquality, "mail", "desk@example"), Leaf(kFilterEquality, "cn", "Desk 2")}),
       false, false},
      {"or of cn that differ",
       Node(kFilterOr, {Leaf(kFilterEquality, "cn", "A"), Leaf(kFilterEquality, "cn", "B")}), false,
       false},
      {"or with an undecided part",
       Node(kFilterOr, {Leaf(kFilterEquality, "cn", "A"), Present("mail")}), true, true},
      {"not: undecided", Node(kFilterNot, {Leaf(kFilterEquality, "cn", "Desk 1")}), true, false},
      {"cn at least", Leaf(kFilterGreaterOrEqual, "cn", "Desk 2"), false, false},
      {"present cn", Present("cn"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = BerReader(c.filter);
    // ReadAny yields the top-level element; an empty result means the case's bytes are not whole
    // BER.
    const auto filter = r.ReadAny();
    ASSERT_TRUE(filter);
    EXPECT_EQ(MayMatchEntryNamed(*filter, "Desk 1"), c.may_match);
    EXPECT_EQ(Matches(*filter, desk), c.matches);
    // The property itself, checked beside the table so that a wrongly written case, a false
    // may_match with a true match, is caught.
    if (!c.may_match) {
      EXPECT_FALSE(c.matches);
    }
  }
}

}  // namespace
}  // namespace velt::certkit::ldap

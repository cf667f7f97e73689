/*
 * Checks the mapping between the store's names and attribute types and an LDAP server's.
 * ToServerDn and FromServerDn turn semicolon-separated store names into DNs below the form's
 * suffix and back. ToServerType and FromServerType rename attributes, and ToServerFilter renames
 * them inside BER filters. ServerAddAttributes builds the attribute list of an add. The DN test
 * reads each written DN back and writes it again, so both directions must agree on every accepted
 * name.
 */
#include "certkit/directory/server_form.h"

#include <gtest/gtest.h>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_filter.h"

namespace velt::certkit::ldap {
namespace {

// Every test here shares this form; its suffix ends every DN written.
const ServerForm kForm{"o=velt"};

TEST(TheServerForm, WritesStoreNamesAsDnsMostSpecificFirstBelowTheSuffix) {
  struct Case {
    const char* name;
    const char* dn;
  };
  // The empty name is the store's root and maps to the suffix alone; keys are lower-cased, blanks
  // around keys, values and separators are dropped, and a trailing semicolon adds no part.
  const Case cases[] = {
      {"", "o=velt"},
      {"C=KZ", "c=KZ,o=velt"},
      {"C=KZ;O=Bank;CN=Desk 1", "cn=Desk 1,o=Bank,c=KZ,o=velt"},
      {" c = KZ ; o = Bank ;", "o=Bank,c=KZ,o=velt"},
      {"CN=Desk 1,O=Bank,C=KZ", "cn=Desk 1,o=Bank,c=KZ,o=velt"},  // parts go by key
      // RFC 4514 2.4: specials escaped, a leading '#' or blank, a trailing
      // blank, control characters as hex pairs.
      {"C=KZ;O=A+B<C>D\\E\"F=G;CN=#1", "cn=\\#1,o=A\\+B\\<C\\>D\\\\E\\\"F\\=G,c=KZ,o=velt"},
      {"C=KZ;O=x\x01y", "o=x\\01y,c=KZ,o=velt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dn = ToServerDn(kForm, c.name);
    ASSERT_TRUE(dn);
    EXPECT_EQ(*dn, c.dn);
    // Round trip: the name read back need not be spelled as given, but it must write to the same
    // DN.
    const auto back = FromServerDn(kForm, *dn);
    ASSERT_TRUE(back);
    EXPECT_EQ(ToServerDn(kForm, *back), dn);
  }
  // What the directory refuses is refused here too.
  for (const char* bad : {"C=KZ;OU=Dept", "O=Bank", "C=KZ;O=;", "C=KZ;O=A;CN=B;L=C", "C"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ToServerDn(kForm, bad));
  }
}

TEST(TheServerForm, ReadsTheServersDnsBackAsStoreNames) {
  struct Case {
    const char* dn;
    const char* name;  // nullptr: not a name of the store
  };
  // Names come back in the store's spelling, upper-case keys joined by semicolons, with escapes
  // undone and blanks around parts trimmed; the suffix is matched without regard to case, while a
  // multi-valued part, a second cn or a trailing backslash is refused.
  const Case cases[] = {
      {"o=velt", ""},
      {"O=VELT", ""},  // the suffix's case as the server spells it
      {"cn=Desk 1,o=Bank,c=KZ,o=velt", "C=KZ;O=Bank;CN=Desk 1"},
      {"CN=Desk\\201, O=Bank , C=KZ,o=velt", "C=KZ;O=Bank;CN=Desk 1"},
      {"o=Bank,c=KZ,o=other", nullptr},  // another suffix
      {"c=KZ,o=Bank,o=velt", nullptr},   // parts out of the store's order
      {"cn=a+sn=b,o=Bank,c=KZ,o=velt", nullptr},
      {"cn=x,cn=Desk 1,o=Bank,c=KZ,o=velt", nullptr},
      {"cn=broken\\", nullptr},
      {"velt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    const auto name = FromServerDn(kForm, c.dn);
    // A null name in the table marks a DN that must be refused rather than read.
    if (c.name == nullptr) {
      EXPECT_FALSE(name);
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(TheServerForm, RenamesTheClashingAttributesBothWays) {
  // Only the clashing types change: ToServerType matches them in any case and writes the server's
  // spelling, the certificate types also gain the ;binary option, and other types pass through.
  // FromServerType undoes both, also without regard to case, and leaves a type that merely starts
  // like a renamed one alone.
  EXPECT_EQ(ToServerType("owner"), "veltOwner");
  EXPECT_EQ(ToServerType("SerialNumber"), "veltSerialNumber");
  EXPECT_EQ(ToServerType("userCertificate"), "userCertificate;binary");
  EXPECT_EQ(ToServerType("CACertificate"), "cACertificate;binary");
  EXPECT_EQ(ToServerType("validityTo"), "validityTo");
  EXPECT_EQ(FromServerType("veltowner"), "owner");
  EXPECT_EQ(FromServerType("cACertificate;binary"), "CACertificate");
  EXPECT_EQ(FromServerType("serialNumberOld"), "serialNumberOld");
}

TEST(TheServerForm, RenamesAttributesInsideFilters) {
  der::Writer in;
  in.AddNested(kFilterAnd, [](der::Writer& a) {
    a.Add(kFilterPresent, Bytes("userCertificate"));
    a.AddNested(kFilterNot, [](der::Writer& n) {
      n.AddNested(kFilterEquality, [](der::Writer& e) {
        e.Add(der::kOctetString, Bytes("serialNumber"));
        e.Add(der::kOctetString, Bytes("\x01"));
      });
    });
  });
  der::Writer want;
  want.AddNested(kFilterAnd, [](der::Writer& a) {
    a.Add(kFilterPresent, Bytes("userCertificate;binary"));
    a.AddNested(kFilterNot, [](der::Writer& n) {
      n.AddNested(kFilterEquality, [](der::Writer& e) {
        e.Add(der::kOctetString, Bytes("veltSerialNumber"));
        e.Add(der::kOctetString, Bytes("\x01"));
      });
    });
  });
  // Renaming reaches the type that is a present filter's whole content and the type inside nested
  // not and equality filters, while assertion values stay byte for byte.
  EXPECT_EQ(ToServerFilter(in.bytes()), want.bytes());

  // Too deep, or not BER: refused.
  std::vector<uint8_t> deep = {kFilterPresent, 0x01, 'x'};
  for (int i = 0; i <= kMaxFilterDepth; ++i) {
    der::Writer w;
    w.Add(kFilterNot, deep);
    deep = w.Take();
  }
  EXPECT_FALSE(ToServerFilter(deep));
  EXPECT_FALSE(ToServerFilter(std::vector<uint8_t>{0xA3, 0x05, 0x04}));
}

// The cn given is replaced by the name's own CN value and the given timeModify by the time passed
// in; objectClass leads, both times take that time, and renamed types follow.
TEST(TheServerForm, AddsTheObjectClassTheNamingValueAndTheServerKeptAttributes) {
  const auto subject = ServerAddAttributes(
      kForm, "C=KZ;O=Bank;CN=Desk 1",
      {{"cn", {"ignored"}}, {"timeModify", {"x"}}, {"serialNumber", {"\x01"}}}, "20261213000000Z");
  const std::vector<Attribute> want = {{"objectClass", {"veltStoreEntry"}},
                                       {"cn", {"Desk 1"}},
                                       {"timeCreate", {"20261213000000Z"}},
                                       {"timeModify", {"20261213000000Z"}},
                                       {"veltSerialNumber", {"\x01"}}};
  EXPECT_EQ(subject, want);
  // A country entry gets its naming attribute c and a cn holding the same value.
  const auto country = ServerAddAttributes(kForm, "C=KZ", {}, "t");
  EXPECT_EQ(country[1], (Attribute{"c", {"KZ"}}));
  EXPECT_EQ(country[2], (Attribute{"cn", {"KZ"}}));
  // The root is named by the suffix's own value, with the given attributes, renamed, last.
  const auto root = ServerAddAttributes(kForm, "", {{"owner", {"me"}}}, "t");
  EXPECT_EQ(root[1], (Attribute{"o", {"velt"}}));
  EXPECT_EQ(root.back(), (Attribute{"veltOwner", {"me"}}));
}

}  // namespace
}  // namespace velt::certkit::ldap

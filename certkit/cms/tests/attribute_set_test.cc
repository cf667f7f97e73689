// The attribute set builder's rules, on the static library itself: replace
// and append modes, values that must be one whole TLV, signing times of 13
// or 15 characters only, and DER order of the encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "certkit/cms/cms_building.h"
#include "certkit/cms/cms_failure.h"
#include "certkit/cms/cms_reader.h"
#include "common/der/der.h"

namespace velt::certkit::cms {
namespace {

// Returns 0 when body completes, or the code of the Failure it raised; any other exception escapes
// the test.
int CodeOf(void (*body)()) {
  try {
    body();
    return 0;
  } catch (const Failure& f) {
    return f.code;
  }
}

TEST(AnAttributeSet, ReplacesAndAppendsAsItsModesSay) {
  AttributeSetBuilder builder;
  builder.Replace(kDescriptionOid, TextValue("first"));
  // A second Replace with the same OID leaves one description value, while the two Appends keep
  // both sender names. This is why the expected counts are 1 and 2.
  builder.Replace(kDescriptionOid, TextValue("second"));
  builder.Append(kSenderNameOid, NameOfText("C=KZ;O=Bank;CN=b"));
  builder.Append(kSenderNameOid, NameOfText("C=KZ;O=Bank;CN=a"));
  const Bytes content = builder.EncodeContent();
  // Wrapping the content as a SET lets the reader walk it the way a signed attribute set is read.
  Bytes message = SetOf(content);
  der::Reader r(message);
  auto set = r.Read(der::kSet);
  ASSERT_TRUE(set);
  struct Seen {
    std::string oid;
    size_t values;
  };
  std::vector<Seen> seen;
  der::Reader attributes(*set);
  while (!attributes.empty()) {
    auto a = attributes.Enter(der::kSequence);
    ASSERT_TRUE(a);
    auto oid = a->ReadOid();
    auto values = a->Enter(der::kSet);
    ASSERT_TRUE(oid && values);
    size_t n = 0;
    std::vector<Bytes> each;
    while (!values->empty()) {
      auto v = values->ReadAny();
      ASSERT_TRUE(v);
      each.emplace_back(v->whole.begin(), v->whole.end());
      ++n;
    }
    // X.690 11.6: the values of a SET OF in ascending order.
    EXPECT_TRUE(std::is_sorted(each.begin(), each.end()));
    seen.push_back({*oid, n});
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.values, s.oid == kDescriptionOid ? 1u : 2u) << s.oid;
  }
  // Checks that TextValue and TextOf round-trip the kept text.
  EXPECT_EQ(TextOf(TextValue("second")), "second");
}

TEST(AnAttributeSet, RefusesWhatItCannotEncode) {
  struct Case {
    const char* what;
    int code;
    int expected;
  } cases[] = {
      {"a 13-character time is UTCTime", CodeOf([] { (void)TimeValue("260101000000Z"); }), 0},
      {"a 15-character time is GeneralizedTime", CodeOf([] { (void)TimeValue("20260101000000Z"); }),
       0},
      {"a 14-character time", CodeOf([] { (void)TimeValue("2026010100000Z"); }), 365},
      {"an empty time", CodeOf([] { (void)TimeValue(""); }), 365},
      {"a value of two TLVs", CodeOf([] {
         // Two complete empty OCTET STRING TLVs in one value must be refused.
         AttributeSetBuilder().Append(kSenderNameOid, Bytes{4, 0, 4, 0});
       }),
       365},
      {"a value cut short", CodeOf([] {
         // A declared length of 2 with only one byte following must be refused.
         AttributeSetBuilder().Append(kSenderNameOid, Bytes{4, 2, 0});
       }),
       365},
      {"an OID that is none", CodeOf([] { (void)OidValue("1"); }), 365},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
  EXPECT_EQ(TimeValue("260101000000Z").front(), der::kUtcTime);
  EXPECT_EQ(TimeValue("20260101000000Z").front(), der::kGeneralizedTime);
  // A UTCTime comes back in the 15-character form, with the two-digit year 26 read as 2026.
  EXPECT_EQ(TimeText(TimeValue("260101000000Z")), "20260101000000Z");
}

}  // namespace
}  // namespace velt::certkit::cms

#include "certkit/der/name.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/der/der.h"
#include "testing/bytes.h"

namespace velt::certkit {
namespace {

using testing::Hex;

std::vector<uint8_t> NameOf(std::string_view text) {
  std::vector<uint8_t> der;
  EXPECT_EQ(TextToName(text, &der), kNameOk) << text;
  return der;
}

TEST(ATextName, EncodesBothSpellingsAlikeInReverseOrder) {
  const auto compact = NameOf("C=KZ;O=Bank;CN=Desk 1;");
  EXPECT_EQ(compact, NameOf("c=KZ; o=Bank; cn=Desk 1"));
  EXPECT_EQ(compact, NameOf("  C = KZ ; O = Bank ; CN = Desk 1 ; "));
  // CN first, then O, then C; every value a PrintableString.
  EXPECT_EQ(Hex(compact),
            "302d"
            "310f300d060355040313064465736b2031"
            "310d300b060355040a130442616e6b"
            "310b3009060355040613024b5a");
}

TEST(ATextName, PutsTheEPartInAnIa5String) {
  EXPECT_EQ(Hex(NameOf("E=a@b.kz")),
            "3017311530130609"
            "2a864886f70d010901"
            "1606"
            "6140622e6b7a");
}

TEST(ATextName, KeepsTheLeftmostOfARepeatedKey) {
  std::string text;
  ASSERT_EQ(NameToText(NameOf("C=KZ;O=Bank;C=RU"), &text), kNameOk);
  EXPECT_EQ(text, "C = KZ ; O = Bank ; ");
}

TEST(ATextName, RefusesBadPartsWithTheirResult) {
  struct Case {
    const char* text;
    int result;
    const char* reason;
  } cases[] = {
      {"XX=1", kNameBadKey, "unknown key"},
      {"C=KZ;XX=1", kNameBadKey, "unknown key after a good one"},
      {"C=KZ;O Bank", kNameBadValue, "part without an equals sign"},
      {"=KZ", kNameBadKey, "part starting with '='"},
      {"C=", kNameBadKey, "empty value"},
      {"C=KZ;;O=Bank", kNameBadValue, "empty part"},
      {"CN=\xe4\xb8\xad", kNameBadValue, "a character Windows-1251 has not"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> der;
    EXPECT_EQ(TextToName(c.text, &der), c.result) << c.reason;
  }
  EXPECT_STREQ(NameResultText(kNameBadKey), "Неверный идентификатор части имени.");
  EXPECT_STREQ(NameResultText(kNameBadValue), "Неверное значение части имени.");
  EXPECT_STREQ(NameResultText(kNameBadStructure), "Неверная структура имени.");
  EXPECT_STREQ(NameResultText(42), "Unknown.");
}

TEST(ANameText, RoundTripsWithBlankSemicolonBlankSeparators) {
  std::string text;
  ASSERT_EQ(NameToText(NameOf("C=KZ;O=Bank;CN=Desk 1"), &text), kNameOk);
  EXPECT_EQ(text, "C = KZ ; O = Bank ; CN = Desk 1 ; ");
  EXPECT_EQ(NameOf(text), NameOf("C=KZ;O=Bank;CN=Desk 1"));
  const NameParts parts = SplitName(text);
  EXPECT_EQ(parts.country, "KZ");
  EXPECT_EQ(parts.organization, "Bank");
  EXPECT_EQ(parts.common_name, "Desk 1");
}

TEST(ANameText, KeepsCyrillicAsWindows1251InsideAndUtf8Outside) {
  const std::string utf8 = "C=KZ;O=Банк;CN=Касса 1";
  const auto der = NameOf(utf8);
  // "Банк" in Windows-1251 inside the PrintableString.
  EXPECT_NE(Hex(der).find("1304c1e0edea"), std::string::npos) << Hex(der);
  std::string text;
  ASSERT_EQ(NameToText(der, &text), kNameOk);
  EXPECT_EQ(text, "C = KZ ; O = Банк ; CN = Касса 1 ; ");
}

TEST(ANameCheck, RefusesEveryOtherShape) {
  struct Case {
    std::vector<uint8_t> der;
    const char* reason;
  } cases[] = {
      {{0x31, 0x00}, "a SET, not a SEQUENCE"},
      {{0x30, 0x00, 0x00}, "bytes after the Name"},
      {{0x30, 0x02, 0x30, 0x00}, "RDN not a SET"},
      {{0x30, 0x02, 0x31, 0x00}, "empty RDN"},
      {{0x30, 0x10, 0x31, 0x0E, 0x30, 0x05, 0x06, 0x01, 0x55, 0x13, 0x00, 0x30, 0x05, 0x06, 0x01,
        0x55, 0x13, 0x00},
       "two values in one RDN"},
      {{0x30, 0x06, 0x31, 0x04, 0x30, 0x02, 0x06, 0x00}, "no value"},
      {{0x30, 0x08, 0x31, 0x06, 0x30, 0x04, 0x13, 0x00, 0x13, 0x00}, "no OID first"},
      {{0x30, 0x10, 0x31, 0x06, 0x30, 0x04, 0x06, 0x00, 0x13, 0x00, 0x31, 0x06, 0x30, 0x04, 0x06,
        0x00, 0x13, 0x00, 0x00},
       "length past the end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckName(c.der), kNameBadStructure) << c.reason;
    std::string text;
    EXPECT_EQ(NameToText(c.der, &text), kNameBadStructure) << c.reason;
  }
  EXPECT_EQ(CheckName(std::vector<uint8_t>{0x30, 0x00}), kNameOk);
}

TEST(ANameText, WritesOtherOidsDottedAndPeerStringTypes) {
  // UTF8String "Банк" and BMPString "A" under OIDs with and without a key.
  der::Writer w;
  w.AddNested(der::kSequence, [](der::Writer& seq) {
    seq.AddNested(der::kSet, [](der::Writer& set) {
      set.AddNested(der::kSequence, [](der::Writer& atv) {
        atv.AddOid("2.5.4.10").Add(der::kUtf8String, testing::BytesOf("Банк"));
      });
    });
    seq.AddNested(der::kSet, [](der::Writer& set) {
      set.AddNested(der::kSequence, [](der::Writer& atv) {
        atv.AddOid("1.2.643.100.1").Add(der::kBmpString, std::vector<uint8_t>{0x00, 0x41});
      });
    });
  });
  std::string text;
  ASSERT_EQ(NameToText(w.bytes(), &text), kNameOk);
  EXPECT_EQ(text, "1.2.643.100.1 = A ; O = Банк ; ");
}

// A peer's value that would read as a part of its own once the text is
// split: a line break, a part separator, a key.
TEST(ANameText, RefusesValuesThatWouldSplitIntoPartsTheirPeerChose) {
  const struct {
    const char* reason;
    const char* common_name;
  } cases[] = {
      {"a line break", "x\r\nC = RU"},
      {"a part separator and a key", "Desk;C=XX"},
      {"a key without a separator", "DeskC=XX"},
      {"a separator alone", "Desk;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    der::Writer w;
    w.AddNested(der::kSequence, [&](der::Writer& seq) {
      seq.AddNested(der::kSet, [&](der::Writer& set) {
        set.AddNested(der::kSequence, [&](der::Writer& atv) {
          atv.AddOid("2.5.4.3").Add(der::kUtf8String, testing::BytesOf(c.common_name));
        });
      });
    });
    std::string text = "untouched";
    EXPECT_EQ(NameToText(w.bytes(), &text), kNameBadValue);
    EXPECT_EQ(text, "untouched");
  }
}

// The longest formatted name (3 x 127 characters and separators) does not
// fit the callers' 256-byte buffers: refused whole, never written past.
TEST(AFormattedName, IsBoundedByTheCallersBuffer) {
  const std::string long_part(200, 'A');
  const NameParts parts = SplitName("C=" + long_part + ";O=" + long_part + ";CN=" + long_part);
  ASSERT_EQ(parts.country.size(), kNamePartChars);
  const std::string full = FormatName(parts, NameSpelling::kCompact);
  EXPECT_EQ(full.size(), 390u);

  std::array<char, 258> buffer;
  buffer.fill('#');
  const std::span<char> first256(buffer.data(), 256);
  EXPECT_EQ(FormatName(parts, NameSpelling::kCompact, first256), kNameBufferTooSmall);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[256], '#');
  EXPECT_EQ(buffer[257], '#');

  std::array<char, 400> big;
  EXPECT_EQ(FormatName(parts, NameSpelling::kSpaced, big), kNameOk);
  EXPECT_EQ(std::string(big.data()), FormatName(parts, NameSpelling::kSpaced));

  // Exactly fitting (text and NUL) is accepted, one byte less is not.
  const NameParts small{"KZ", "Bank", "Desk"};
  const std::string text = FormatName(small, NameSpelling::kCompact);
  std::vector<char> exact(text.size() + 1);
  EXPECT_EQ(FormatName(small, NameSpelling::kCompact, exact), kNameOk);
  EXPECT_EQ(std::string(exact.data()), "C=KZ;O=Bank;CN=Desk");
  exact.pop_back();
  EXPECT_EQ(FormatName(small, NameSpelling::kCompact, exact), kNameBufferTooSmall);
}

TEST(ASplitName, CutsAt127CharactersBetweenCharactersAndBoundsItsFields) {
  std::string cyrillic;
  for (int i = 0; i < 130; ++i) cyrillic += "Ж";
  const NameParts parts = SplitName("C=KZ;O=Bank;CN=" + cyrillic);
  EXPECT_EQ(parts.common_name.size(), 2 * kNamePartChars);  // 127 whole characters
  // 254 bytes do not fit a 128-byte field: refused, nothing cut.
  std::array<char, kNameFieldSize> c, o, cn;
  cn.fill('#');
  EXPECT_EQ(SplitNameInto("C=KZ;O=Bank;CN=" + cyrillic, c, o, cn), kNameBufferTooSmall);
  EXPECT_EQ(cn[0], '\0');
  EXPECT_EQ(c[0], '\0');
  ASSERT_EQ(SplitNameInto("C = KZ ; O = Bank ; CN = Desk 1 ; ", c, o, cn), kNameOk);
  EXPECT_STREQ(c.data(), "KZ");
  EXPECT_STREQ(o.data(), "Bank");
  EXPECT_STREQ(cn.data(), "Desk 1");
}

TEST(ASplitName, FollowsTheSplittingRule) {
  struct Case {
    const char* text;
    NameParts parts;
  } cases[] = {
      {"C=KZ;O=Bank;CN=Desk 1", {"KZ", "Bank", "Desk 1"}},
      {"C=KZ; O=Bank; CN=Desk 1", {"KZ", "Bank", "Desk 1"}},
      {"cn=Desk,o=Bank\r\nc= \r\n KZ  ;", {"KZ", "Bank", "Desk"}},
      {"CN=Desk;C=;O=Bank", {"NONAME", "Bank", "Desk"}},
      {"CN=Desk", {"", "", "Desk"}},
  };
  for (const auto& c : cases) {
    const NameParts p = SplitName(c.text);
    EXPECT_EQ(p.country, c.parts.country) << c.text;
    EXPECT_EQ(p.organization, c.parts.organization) << c.text;
    EXPECT_EQ(p.common_name, c.parts.common_name) << c.text;
  }
}

}  // namespace
}  // namespace velt::certkit

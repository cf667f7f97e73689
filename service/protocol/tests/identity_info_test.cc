/*
 * Tests of TIdentityInfo in both directions: building the client's identification document from
 * fixed values and crypto setters, and parsing a node's document whose getters decode base64 CDATA
 * into bytes. FixedValues and ClientDocument give one expected pair, so any change to the
 * elements, their order or their formatting in Build shows up as a whole-string mismatch. Parse
 * failures are compared with a pugixml parse of the same text, so FromText's return code and
 * error_text follow the parser's status, description and offset. A setter or getter whose element
 * is missing throws Error.
 */
#include "service/protocol/identity_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/base64.h"
#include "platform/error.h"

namespace velt {
namespace {

// tm_mon counts from zero, so month 2 with day 5 of 2024 is written as localdate 20240305, and 7,
// 8, 9 as localtime 07:08:09.
TIdentityValues FixedValues() {
  TIdentityValues v;
  v.ds_name = "Узел-7";
  v.program_version = "3.0.0.1";
  v.os_name = "WINDOWS_XP";
  v.service_pack = "Service Pack 2";
  v.time_zone_hours = 6;
  v.local_time.tm_year = 2024 - 1900;
  v.local_time.tm_mon = 2;
  v.local_time.tm_mday = 5;
  v.local_time.tm_hour = 7;
  v.local_time.tm_min = 8;
  v.local_time.tm_sec = 9;
  return v;
}

// The client's document for FixedValues(), with `dsname` standing for the
// name's bytes.
std::string ClientDocument(const std::string& dsname) {
  // The empty attributes and empty CDATA sections under crypto_info are what Build writes before
  // any serial, revocation list or key migration is set.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<identification version=\"1\">"
         "<client_info><dsname>" +
         dsname +
         "</dsname><dsver>3.0.0.1</dsver>"
         "<zazid>RUZOR 3.0</zazid><dstype>2</dstype></client_info>"
         "<system_info><osver>WINDOWS_XP</osver><osspver>Service Pack 2</osspver>"
         "<timelocale>6</timelocale><localtime>07:08:09</localtime>"
         "<localdate>20240305</localdate></system_info>"
         "<modules_info/>"
         "<crypto_info>"
         "<algorithms sign=\"none\" encode=\"none\" authorize=\"none\"/>"
         "<nodecrl num=\"\" from=\"\" till=\"\"><![CDATA[]]></nodecrl>"
         "<clientcrl num=\"\" from=\"\" till=\"\"><![CDATA[]]></clientcrl>"
         "<nodecert><sign sernum=\"\"><![CDATA[]]></sign>"
         "<crypt sernum=\"\"><![CDATA[]]></crypt></nodecert>"
         "<clientcert><sign sernum=\"\"><![CDATA[]]></sign>"
         "<crypt sernum=\"\"><![CDATA[]]></crypt></clientcert>"
         "</crypto_info></identification>";
}

// Reads an attribute of the built document through an XPath select. pugixml gives an empty string
// for an absent node or attribute, so a missing element reads the same as an empty value.
std::string Attribute(const TIdentityInfo& info, const char* path, const char* name) {
  return info.document().select_node(path).node().attribute(name).value();
}

TEST(AClientDocument, HasExactlyTheListedElementsInOrder) {
  TIdentityInfo info;
  ASSERT_EQ(info.Build(FixedValues()), 0) << info.error_text();
  // ToUtf8 is the document as built; ToText is the bytes sent, which differ from it only in the
  // name's Cyrillic letters.
  EXPECT_EQ(info.ToUtf8(), ClientDocument("Узел-7"));
  // Sent as Windows-1251: "Узел" is D3 E7 E5 EB.
  EXPECT_EQ(info.ToText(), ClientDocument("\xD3\xE7\xE5\xEB-7"));
}

TEST(AClientDocument, WritesANegativeTimeZoneWithItsSign) {
  TIdentityValues v = FixedValues();
  v.time_zone_hours = -3;
  TIdentityInfo info;
  ASSERT_EQ(info.Build(v), 0);
  EXPECT_NE(info.ToUtf8().find("<timelocale>-3</timelocale>"), std::string::npos);
}

TEST(AClientDocument, CarriesTheSerialsAndRevocationListsSet) {
  TIdentityInfo info;
  ASSERT_EQ(info.Build(FixedValues()), 0);
  info.SetNodeSignSerial("0A1B");
  info.SetNodeCryptSerial("0A1C");
  info.SetClientSignSerial("FF01");
  info.SetClientCryptSerial("FF02");
  // The CRL dates are cut to "yyyy.mm.dd hh:mm": "2024.01.01 10:00:00 extra" is written as
  // "2024.01.01 10:00". "short" is kept whole, an empty date stays empty, and 4294967295, the
  // largest uint32, is written in full.
  info.SetNodeCRLInfo({"2024.01.01 10:00:00 extra", "2024.02.01 10:00:00 extra", 42});
  info.SetClientCRLInfo({"short", "", 4294967295u});

  struct Case {
    const char* path;
    const char* attribute;
    const char* value;
  };
  const Case cases[] = {
      {"identification/crypto_info/nodecert/sign", "sernum", "0A1B"},
      {"identification/crypto_info/nodecert/crypt", "sernum", "0A1C"},
      {"identification/crypto_info/clientcert/sign", "sernum", "FF01"},
      {"identification/crypto_info/clientcert/crypt", "sernum", "FF02"},
      {"identification/crypto_info/nodecrl", "from", "2024.01.01 10:00"},
      {"identification/crypto_info/nodecrl", "till", "2024.02.01 10:00"},
      {"identification/crypto_info/nodecrl", "num", "42"},
      {"identification/crypto_info/clientcrl", "from", "short"},
      {"identification/crypto_info/clientcrl", "till", ""},
      {"identification/crypto_info/clientcrl", "num", "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "@" + c.attribute);
    EXPECT_EQ(Attribute(info, c.path, c.attribute), c.value);
  }
  // The attribute order of the document is kept.
  EXPECT_NE(info.ToUtf8().find("<nodecrl num=\"42\" from=\"2024.01.01 10:00\" "
                               "till=\"2024.02.01 10:00\"><![CDATA[]]></nodecrl>"),
            std::string::npos);
}

TEST(AClientDocument, AppendsTheKeyMigrationLastOnlyWhenThereIsOne) {
  TIdentityInfo info;
  ASSERT_EQ(info.Build(FixedValues()), 0);
  // An empty blob writes no move_from_karst element at all.
  info.SetKeyMigration({});
  EXPECT_EQ(info.ToUtf8().find("move_from_karst"), std::string::npos);

  std::vector<uint8_t> blob(100);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  // The 100 bytes i*7 mod 256 must come out as the last child of crypto_info: one base64 line in a
  // CDATA section that decodes back to the same bytes.
  info.SetKeyMigration(blob);
  pugi::xml_node crypto = info.document().select_node("identification/crypto_info").node();
  pugi::xml_node last = crypto.last_child();
  EXPECT_STREQ(last.name(), "move_from_karst");
  ASSERT_EQ(last.first_child().type(), pugi::node_cdata);
  std::string text = last.first_child().value();
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one unbroken line";
  EXPECT_EQ(Base64Decode(text), blob);
}

TEST(AClientDocument, ReadsBackThroughItsOwnTextForm) {
  TIdentityInfo sent;
  ASSERT_EQ(sent.Build(FixedValues()), 0);
  sent.SetClientSignSerial("77");
  TIdentityInfo received;
  // Parsing the Windows-1251 text and comparing the UTF-8 forms shows that the round trip keeps
  // the whole document, including the serial set after Build.
  ASSERT_EQ(received.FromText(sent.ToText()), 0) << received.error_text();
  EXPECT_EQ(received.ToUtf8(), sent.ToUtf8());
}

TEST(AnIdentityDocument, RefusesSettersAndGettersOnMissingElements) {
  // A default TIdentityInfo has no document, so each setter and getter throws Error instead of
  // creating the element it needs.
  TIdentityInfo empty;
  EXPECT_THROW(empty.SetNodeSignSerial("01"), Error);
  EXPECT_THROW(empty.SetClientCRLInfo({}), Error);
  EXPECT_THROW(empty.SetKeyMigration(std::vector<uint8_t>{1}), Error);
  EXPECT_THROW(empty.GetNodeCRL(), Error);
}

// A node's answer: certificates and lists as base64 in CDATA sections,
// including the shapes a careless node may send. The list is bytes 0..99
// (python3: base64.b64encode(bytes(range(100)))) wrapped with CR LF; the
// encryption certificate is "MIICcrypt".
constexpr char kNodeDocument[] =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
    "<identification version=\"1\"><crypto_info>"
    "<nodecrl num=\"3\" from=\"\" till=\"\"><![CDATA[AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\r\n"
    "Hh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xN\r\n"
    "Tk9QUVJTVFVWV1hZWltcXV5fYGFiYw==\r\n]]></nodecrl>"
    "<clientcrl/>"
    "<nodecert>"
    "<sign sernum=\"01\">TUlJQg==</sign>"
    "<crypt sernum=\"02\"><!-- first the comment --><![CDATA[TUlJQ2NyeXB0]]></crypt>"
    "</nodecert>"
    "<clientcert><sign sernum=\"\"><![CDATA[]]></sign></clientcert>"
    "</crypto_info></identification>";

TEST(ANodeDocument, YieldsTheDecodedContentOfTheFirstCdataChild) {
  TIdentityInfo node;
  ASSERT_EQ(node.FromText(kNodeDocument), 0) << node.error_text();

  std::vector<uint8_t> hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  // The CRL's base64 is wrapped with CR LF inside the CDATA and still decodes to 0..99. The crypt
  // certificate's CDATA comes after a comment, so the getter takes the first CDATA child, not the
  // first child.
  EXPECT_EQ(node.GetNodeCRL(), hundred) << "wrapped base64 decodes as one line";
  EXPECT_EQ(node.GetNodeCryptCert(),
            (std::vector<uint8_t>{'M', 'I', 'I', 'C', 'c', 'r', 'y', 'p', 't'}));
}

TEST(ANodeDocument, YieldsNothingForAnElementWithoutCdata) {
  TIdentityInfo node;
  ASSERT_EQ(node.FromText(kNodeDocument), 0);
  struct Case {
    std::vector<uint8_t> got;
    const char* why;
  };
  // A text child alone is not read even when it holds valid base64. No child and an empty CDATA
  // section both give empty bytes too; only a missing element throws.
  const Case cases[] = {
      {node.GetNodeSignCert(), "only a text child"},
      {node.GetClientCRL(), "no child at all"},
      {node.GetClientSignCert(), "an empty CDATA section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(c.got.empty());
  }
  EXPECT_THROW(node.GetClientCryptCert(), Error) << "the element is missing";
}

TEST(ANodeDocument, FailsToParseWithTheParsersReason) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"<identification><crypto_info></identification>", "mismatched end tag"},
      {"<identification version=\"1\"", "cut short"},
      {"", "empty"},
      {"BadCommand text", "no document element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    pugi::xml_document reference;
    // pugixml's own result is the reference. ASSERT_FALSE makes sure each case really fails to
    // parse, and FromText must return its status as an int, with error_text set to the description
    // followed by " (offset N)".
    pugi::xml_parse_result expected = reference.load_string(c.text);
    ASSERT_FALSE(expected);
    TIdentityInfo node;
    EXPECT_EQ(node.FromText(c.text), static_cast<int>(expected.status));
    EXPECT_EQ(node.error_text(), std::string(expected.description()) + " (offset " +
                                     std::to_string(expected.offset) + ")");
  }
}

TEST(ANodeDocument, FailsOnBytesOutsideWindows1251) {
  TIdentityInfo node;
  // 0x98 is the one byte Windows-1251 leaves unassigned.
  EXPECT_EQ(node.FromText("<identification>\x98</identification>"), EILSEQ);
  EXPECT_FALSE(node.error_text().empty());
}

}  // namespace
}  // namespace velt

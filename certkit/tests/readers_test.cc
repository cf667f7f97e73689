// The readers on values built field by field, one fault at a time.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "certkit/der/attribute_set.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/content_info_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/name.h"
#include "common/der/der.h"
#include "testing/bytes.h"

namespace velt::certkit {
namespace {

using der::Writer;
using testing::Hex;

// Turns a list of small ints into bytes so that test data can be written as literals; the cast
// keeps only the low eight bits of each value.
std::vector<uint8_t> B(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Encodes a distinguished name from its text form through TextToName. If the text is refused, the
// current test fails, but whatever was written is still returned.
std::vector<uint8_t> Name(const char* text) {
  std::vector<uint8_t> der;
  EXPECT_EQ(TextToName(text, &der), kNameOk);
  return der;
}

// Builds one extension as SEQUENCE { OID, OCTET STRING } with no critical flag. `value` is an
// already encoded inner value and becomes the octet string's content.
std::vector<uint8_t> Extension(const char* oid, std::vector<uint8_t> value) {
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& e) { e.AddOid(oid).Add(der::kOctetString, value); });
  return w.Take();
}

// Wraps already encoded extensions, in the given order, in one outer SEQUENCE. An empty list gives
// a SEQUENCE with no content.
std::vector<uint8_t> Extensions(std::initializer_list<std::vector<uint8_t>> list) {
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& s) {
    for (const auto& e : list) s.AddRaw(e);
  });
  return w.Take();
}

// The defaults describe a certificate the reader accepts; each test changes one field to bring in
// a single fault.
struct CertFields {
  // The number written inside the explicit [0] tag, so 2 stands for a v3 certificate (the fault
  // cases call 3 "version 4"). When unset, no [0] element is written at all.
  std::optional<uint32_t> version = 2;
  std::vector<uint8_t> serial = B({0x01, 0x02, 0x03});
  // inner_algorithm goes into the signed part and outer_algorithm after it; making them differ is
  // how kCertAlgorithmsDiffer is reached.
  const char* inner_algorithm = "1.2.643.2.2.3";
  const char* outer_algorithm = "1.2.643.2.2.3";
  // Both validity times are written with this one tag, so both texts must fit it: 13 characters
  // for UTCTime, 15 for GeneralizedTime.
  uint8_t time_tag = der::kUtcTime;
  std::string not_before = "240101000000Z";
  std::string not_after = "491231235959Z";
  size_t drop_fields = 0;                      // taken off the end of the six
  std::vector<std::vector<uint8_t>> trailing;  // unique identifiers
  // An unset value and an empty SEQUENCE both leave out the [3] element; see the length-octet test
  // in MakeCert.
  std::optional<std::vector<uint8_t>> extensions = Extensions({});
  // Written after a leading zero octet inside the BIT STRING.
  std::vector<uint8_t> signature = B({0x01, 0x02, 0x03, 0x04});
};

// Assembles SEQUENCE { tbs, algorithm, BIT STRING }. The six fixed tbs fields are built one by one
// so that drop_fields can trim them from the end and trailing can follow them.
std::vector<uint8_t> MakeCert(const CertFields& want) {
  Writer cert;
  cert.AddNested(der::kSequence, [&](Writer& c) {
    c.AddNested(der::kSequence, [&](Writer& tbs) {
      if (want.version) tbs.AddNested(0xA0, [&](Writer& v) { v.AddUnsigned(*want.version); });
      std::vector<std::vector<uint8_t>> fields;
      // One writer serves every field: each Take hands back the bytes written for one field, which
      // then goes into `fields` in tbs order.
      Writer f;
      f.Add(der::kInteger, want.serial);
      fields.push_back(f.Take());
      f.AddNested(der::kSequence, [&](Writer& a) { a.AddOid(want.inner_algorithm); });
      fields.push_back(f.Take());
      // The issuer comes before validity and the subject after it, so dropping fields removes the
      // key first, then the subject, then validity, and so on.
      f.AddRaw(Name("C=KZ;O=Bank;CN=Root"));
      fields.push_back(f.Take());
      f.AddNested(der::kSequence, [&](Writer& v) {
        v.Add(want.time_tag, testing::BytesOf(want.not_before));
        v.Add(want.time_tag, testing::BytesOf(want.not_after));
      });
      fields.push_back(f.Take());
      f.AddRaw(Name("C=KZ;O=Bank;CN=Desk 1"));
      fields.push_back(f.Take());
      f.AddNested(der::kSequence, [&](Writer& k) {
        k.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.19"); });
        k.Add(der::kBitString, B({0x00, 0x04, 0x40, 0xAA}));
      });
      fields.push_back(f.Take());
      // With the default of 0 all six fields stay; drop_fields = 1 leaves five, the shape the
      // reader calls kCertBadVersion when a version element is present.
      fields.resize(fields.size() - want.drop_fields);
      for (const auto& field : fields) tbs.AddRaw(field);
      // Trailing elements are added raw after the six fields and before the extensions, where
      // unique identifiers stand. Their tags are not checked, so faulty ones can be tried.
      for (const auto& t : want.trailing) tbs.AddRaw(t);
      // Byte [1] is the outer length octet of the extensions SEQUENCE. For the default
      // Extensions({}) it is 0, so an empty list writes no [3] element, just as an unset one does.
      if (want.extensions && !want.extensions->empty() && (*want.extensions)[1] != 0) {
        tbs.AddNested(0xA3, [&](Writer& e) { e.AddRaw(*want.extensions); });
      }
    });
    c.AddNested(der::kSequence, [&](Writer& a) { a.AddOid(want.outer_algorithm); });
    // The first octet of a BIT STRING counts unused bits; it is 0 here, so the signature bytes
    // follow unchanged.
    std::vector<uint8_t> bits = {0};
    bits.insert(bits.end(), want.signature.begin(), want.signature.end());
    c.Add(der::kBitString, bits);
  });
  return cert.Take();
}

TEST(ACertificateReader, HandsBackShortSerialsAsMachineOrderValuesAndLongOnesAsOctets) {
  CertificateReader reader;
  // MakeCert({}) uses every default: v3, a serial of three octets, UTCTime validity and no [3]
  // element.
  ASSERT_EQ(reader.Parse(MakeCert({})), kCertOk);
  std::vector<uint8_t> serial;
  ASSERT_EQ(reader.SerialNumber(&serial), kCertOk);
  // A serial this short comes back as the bytes of a uint32_t in host order, so the expected value
  // is read from the memory of one such integer, four bytes long.
  uint32_t expected = 0x010203;
  EXPECT_EQ(Hex(serial), Hex(std::span(reinterpret_cast<uint8_t*>(&expected), 4)));

  CertFields twenty;
  // At twenty octets the serial no longer fits that form and comes back as its encoded octets.
  twenty.serial.assign(20, 0x11);
  ASSERT_EQ(reader.Parse(MakeCert(twenty)), kCertOk);
  ASSERT_EQ(reader.SerialNumber(&serial), kCertOk);
  EXPECT_EQ(serial, twenty.serial);
}

TEST(ACertificateReader, WidensUtcTimeToTheGeneralizedText) {
  // Each tuple pairs a time tag with texts of the matching length; both rows should read back as
  // the same 15-character generalized text.
  for (const auto& [tag, before, after] :
       {std::tuple{der::kUtcTime, "240101000000Z", "491231235959Z"},
        std::tuple{der::kGeneralizedTime, "20240101000000Z", "20491231235959Z"}}) {
    CertFields fields;
    fields.time_tag = tag;
    fields.not_before = before;
    fields.not_after = after;
    CertificateReader reader;
    ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
    std::string not_before, not_after;
    ASSERT_EQ(reader.Validity(&not_before, &not_after), kCertOk);
    EXPECT_EQ(not_before, "20240101000000Z");
    EXPECT_EQ(not_after, "20491231235959Z");
    // ValidityRaw returns the text as encoded, so for the UTCTime row not_after stays at 13
    // characters.
    ASSERT_EQ(reader.ValidityRaw(&not_before, &not_after), kCertOk);
    EXPECT_EQ(not_after, after);
  }
}

TEST(ACertificateReader, RefusesEachFaultWithItsCode) {
  // Builds a certificate from the defaults after one change, so each case differs from a valid
  // certificate in a single place.
  auto with = [](auto change) {
    CertFields fields;
    change(fields);
    return MakeCert(fields);
  };
  struct Case {
    std::vector<uint8_t> der;
    int code;
    const char* reason;
  } cases[] = {
      {with([](CertFields& s) { s.version.reset(), s.extensions.reset(); }), kCertOk,
       "v1 without a version element, six fields"},
      {with([](CertFields& s) { s.version = 0, s.extensions.reset(); }), kCertOk,
       "[0] version 0 and six fields"},
      {with([](CertFields& s) { s.version = 0, s.extensions.reset(), s.drop_fields = 1; }),
       kCertBadVersion, "version and only five further fields"},
      {with([](CertFields& s) { s.version = 3; }), kCertBadVersion, "version 4"},
      {with([](CertFields& s) { s.outer_algorithm = "1.2.643.2.2.4"; }), kCertAlgorithmsDiffer,
       "outer and inner algorithms differ"},
      {with([](CertFields& s) { s.serial.clear(); }), kCertBadSerial, "empty serial"},
      {with([](CertFields& s) { s.not_after = "49123123595\nZ"; }), kCertBadValidity,
       "a control character in a time"},
      {with([](CertFields& s) {
         // Both unique identifiers, first the issuer's and then the subject's, are allowed after a
         // v2 version.
         s.version = 1, s.trailing = {B({0x81, 1, 0}), B({0x82, 1, 0})};
       }),
       kCertOk, "v2 with both unique identifiers"},
      {with([](CertFields& s) {
         // The second element repeats the subject identifier's tag, and the reader refuses this as
         // a shape fault instead of ignoring it.
         s.version = 1, s.trailing = {B({0x82, 1, 0}), B({0x82, 1, 0})};
       }),
       kCertBadShape, "two subjectUniqueIDs"},
      {with([](CertFields& s) {
         // An OCTET STRING tag where only the two identifier tags may stand.
         s.version = 1, s.trailing = {B({0x04, 1, 0})};
       }),
       kCertBadShape, "another tag among the unique identifiers"},
      {with([](CertFields& s) {
         s.extensions.reset(), s.trailing = {B({0x81, 1, 0})};
       }),
       kCertOk, "v3 with an issuerUniqueID and no extensions"},
      {with([](CertFields& s) {
         // Without a version element the certificate counts as v1, so any element after the six
         // fields is refused as a version fault rather than a shape fault.
         s.version.reset(), s.extensions.reset(), s.trailing = {B({0x81, 1, 0})};
       }),
       kCertBadVersion, "v1 with a unique identifier"},
      {with([](CertFields& s) {
         // An extension SEQUENCE with no elements. Parse returns the ExtensionSet's own negative
         // code instead of mapping it to a kCert code.
         s.extensions = Extensions({B({0x30, 0x00})});
       }),
       -5, "the extension set's code"},
      {B({0x30, 0x00}), kCertNotOneSequence, "no elements"},
      {B({0x30, 0x03, 0x02, 0x01, 0x00, 0x00}), kCertNotOneSequence, "bytes after the value"},
  };
  // Each case gets a fresh reader, so parsed() reflects only that case's Parse; it must be true
  // exactly when the code is kCertOk.
  for (const auto& c : cases) {
    CertificateReader reader;
    EXPECT_EQ(reader.Parse(c.der), c.code) << c.reason;
    EXPECT_EQ(reader.parsed(), c.code == kCertOk) << c.reason;
  }
}

TEST(ACertificateReader, GivesNotParsedBeforeAParseAndAfterAFailedOne) {
  CertificateReader reader;
  std::vector<uint8_t> v;
  std::string s, t;
  // On a reader that has never parsed, each accessor refuses with kCertNotParsed and the size
  // accessors report 0.
  EXPECT_EQ(reader.SerialNumber(&v), kCertNotParsed);
  EXPECT_EQ(reader.Validity(&s, &t), kCertNotParsed);
  EXPECT_EQ(reader.Extensions(&v), kCertNotParsed);
  EXPECT_EQ(reader.IssuerSize(), 0u);
  EXPECT_EQ(reader.ExtensionsSize(), 0u);
  ASSERT_EQ(reader.Parse(MakeCert({})), kCertOk);
  EXPECT_NE(reader.IssuerSize(), 0u);
  CertFields bad;
  bad.outer_algorithm = "1.2.3";
  // A failed Parse on a reader that held a good certificate leaves it as if nothing had been
  // parsed: sizes drop back to 0 and the accessors refuse again.
  ASSERT_EQ(reader.Parse(MakeCert(bad)), kCertAlgorithmsDiffer);
  EXPECT_EQ(reader.IssuerSize(), 0u);
  EXPECT_EQ(reader.SerialNumber(&v), kCertNotParsed);
}

TEST(ACertificateReader, GivesExtensionsOrNoExtensions) {
  CertFields fields;
  fields.extensions = Extensions({Extension(kOidKeyUsage, B({0x03, 0x02, 0x01, 0x86}))});
  CertificateReader reader;
  ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
  std::vector<uint8_t> der;
  ASSERT_EQ(reader.Extensions(&der), kCertOk);
  // Extensions hands back the whole SEQUENCE that was inside [3], without the [3] header.
  EXPECT_EQ(der, *fields.extensions);
  fields.extensions.reset();
  ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
  // With no [3] element the accessor gives kCertNoExtensions instead of an empty value.
  EXPECT_EQ(reader.Extensions(&der), kCertNoExtensions);
}

// The signature is copied into the reader's 2048-byte buffer or the
// caller's, reversed unless the algorithm is one of the system's own, and a
// value that does not fit is refused without writing anything.
TEST(ASignatureValue, IsBoundedByItsBufferAndReversedForForeignAlgorithms) {
  CertFields fields;
  // Exactly kSignatureBufferSize bytes, the most the reader's own buffer holds. Each byte is its
  // index mod 256, so the order can be checked.
  fields.signature.resize(kSignatureBufferSize);
  for (size_t i = 0; i < fields.signature.size(); ++i)
    fields.signature[i] = static_cast<uint8_t>(i);
  CertificateReader reader;
  ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
  std::span<const uint8_t> value;
  ASSERT_EQ(reader.SignatureValue(&value), kCertOk);
  // The reversed input is expected because this algorithm is not one of the system's own.
  EXPECT_TRUE(
      std::equal(value.begin(), value.end(), fields.signature.rbegin(), fields.signature.rend()));

  // Only 100 bytes are offered. The two guard bytes past them show that nothing is written, inside
  // or beyond the span, when the value does not fit.
  std::vector<uint8_t> small(100 + 2, 0xEE);
  size_t length = 0;
  EXPECT_EQ(reader.SignatureValue(std::span(small).first(100), &length), kCertNoMemory);
  // On refusal, length still reports the size a caller buffer would need.
  EXPECT_EQ(length, kSignatureBufferSize);
  EXPECT_EQ(small, std::vector<uint8_t>(102, 0xEE));

  fields.signature.push_back(0xFF);  // one byte more than the reader's buffer
  ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
  // At kSignatureBufferSize + 1 bytes the reader's buffer refuses, while a caller buffer of that
  // size accepts.
  EXPECT_EQ(reader.SignatureValue(&value), kCertNoMemory);
  std::vector<uint8_t> big(kSignatureBufferSize + 1);
  ASSERT_EQ(reader.SignatureValue(big, &length), kCertOk);
  // The appended 0xFF was the last signature byte, so after the reversal it comes first.
  EXPECT_EQ(big.front(), 0xFF);

  fields.signature = B({1, 2, 3});
  // Both algorithms change together so that they still match; under this algorithm the bytes come
  // back in their own order.
  fields.inner_algorithm = fields.outer_algorithm = "1.3.6.1.4.1.32473.1.1.2";
  ASSERT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
  ASSERT_EQ(reader.SignatureValue(&value), kCertOk);
  EXPECT_EQ(Hex(value), "010203");
}

// The defaults are a v2 list with nextUpdate, no revoked entries and no extensions.
struct CrlFields {
  bool version = true;
  bool next_update = true;
  std::vector<std::vector<uint8_t>> entries;
  // Set it false with no entries to write an empty revokedCertificates SEQUENCE instead of leaving
  // the element out.
  bool entries_element = true;
  std::optional<std::vector<uint8_t>> extensions;
  std::vector<uint8_t> signature = B({1, 2, 3, 4});
};

// Builds one revoked entry, SEQUENCE { INTEGER serial, time, optional extensions }. The extensions
// are added raw, so they must already be a whole element.
std::vector<uint8_t> Entry(std::vector<uint8_t> serial, const char* date,
                           std::optional<std::vector<uint8_t>> extensions = {}) {
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& e) {
    e.Add(der::kInteger, serial);
    // A 15-character date takes the GeneralizedTime tag and any other length takes UTCTime, so a
    // 14-character text becomes a UTCTime of the wrong length.
    e.Add(strlen(date) == 15 ? der::kGeneralizedTime : der::kUtcTime, testing::BytesOf(date));
    if (extensions) e.AddRaw(*extensions);
  });
  return w.Take();
}

// Builds SEQUENCE { tbsCertList, algorithm, BIT STRING }. The tbsCertList holds version,
// algorithm, issuer, thisUpdate, nextUpdate, entries and [0] extensions in that order, and each
// optional element can be left out.
std::vector<uint8_t> MakeCrl(const CrlFields& want) {
  Writer crl;
  crl.AddNested(der::kSequence, [&](Writer& c) {
    c.AddNested(der::kSequence, [&](Writer& tbs) {
      // The version here is a plain INTEGER 1, not wrapped in a tag as in a certificate.
      if (want.version) tbs.AddUnsigned(1);
      tbs.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.3"); });
      tbs.AddRaw(Name("C=KZ;O=Bank;CN=Root"));
      tbs.Add(der::kUtcTime, testing::BytesOf("250101000000Z"));
      if (want.next_update) tbs.Add(der::kUtcTime, testing::BytesOf("250201000000Z"));
      // An empty entries list leaves the element out unless entries_element is false.
      if (!want.entries.empty() || !want.entries_element) {
        tbs.AddNested(der::kSequence, [&](Writer& r) {
          for (const auto& e : want.entries) r.AddRaw(e);
        });
      }
      if (want.extensions) tbs.AddNested(0xA0, [&](Writer& e) { e.AddRaw(*want.extensions); });
    });
    c.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.3"); });
    std::vector<uint8_t> bits = {0};
    bits.insert(bits.end(), want.signature.begin(), want.signature.end());
    c.Add(der::kBitString, bits);
  });
  return crl.Take();
}

// `value` (one whole DER element) with its outer header rewritten in the
// four-octet long form: the same value in a longer length form.
std::vector<uint8_t> WithLongHeader(std::span<const uint8_t> value) {
  // A value that does not decode fails the test and gives an empty result.
  const auto header = der::DecodeHeader(value);
  EXPECT_TRUE(header.has_value());
  if (!header) return {};
  const size_t n = header->length;
  // 0x84 says that four length octets follow, highest first; for example, a length of 300 becomes
  // 84 00 00 01 2C. Lengths above 32 bits would lose their high part.
  std::vector<uint8_t> out = {header->tag,
                              0x84,
                              static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
  // The content is copied from just after the old header, whatever length form that header used.
  out.insert(out.end(), value.begin() + static_cast<ptrdiff_t>(header->header_size), value.end());
  return out;
}

// A certificate or CRL whose first element (the signed part) stands in the
// four-octet long form, everything else as it was.
std::vector<uint8_t> WithLongSignedPart(std::span<const uint8_t> signed_value) {
  // Enters the outer SEQUENCE, takes its first element whole and copies the rest as it stands. The
  // Writer writes the outer header afresh for the now longer content.
  der::Reader top(signed_value);
  auto outer = top.Enter(der::kSequence);
  EXPECT_TRUE(outer.has_value());
  if (!outer) return {};
  // tbs->whole covers both the header and the content of the first element.
  const auto tbs = outer->ReadAny();
  EXPECT_TRUE(tbs.has_value());
  if (!tbs) return {};
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& c) {
    c.AddRaw(WithLongHeader(tbs->whole));
    // remaining() is whatever follows the first element inside the outer SEQUENCE, that is, the
    // algorithm and the signature.
    c.AddRaw(outer->remaining());
  });
  return w.Take();
}

// What a signature covers is the signed part as it stands: a value signed
// in a longer length form hands back exactly those bytes, and a signed value
// changed to another form afterwards hands back the changed bytes, never the
// bytes that were signed.
TEST(TheReaders, HandBackTheSignedPartAsItStandsInTheInput) {
  const std::vector<uint8_t> cert = MakeCert(CertFields{});
  const std::vector<uint8_t> long_cert = WithLongSignedPart(cert);
  CertificateReader certs;
  ASSERT_EQ(certs.Parse(cert), kCertOk);
  const std::vector<uint8_t> signed_part = certs.SignedPart();
  ASSERT_EQ(certs.Parse(long_cert), kCertOk);
  // Read from the long form, the signed part is the same fields under the four-octet header, so it
  // differs from what the short form returned.
  EXPECT_EQ(certs.SignedPart(), WithLongHeader(signed_part));
  EXPECT_NE(certs.SignedPart(), signed_part);

  CrlFields crl_fields;
  crl_fields.entries = {Entry(B({0x01}), "250101000000Z")};
  const std::vector<uint8_t> crl = MakeCrl(crl_fields);
  CrlReader crls;
  // CrlReader::Parse returns a plain 0 on success rather than a named code.
  ASSERT_EQ(crls.Parse(crl), 0);
  const std::vector<uint8_t> crl_signed = crls.SignedPart();
  ASSERT_GT(crl_signed.size(), 2u);
  // The signed part should start right after the CRL's outer header and be as long as SignedPart
  // reports.
  const size_t outer_header = der::DecodeHeader(crl)->header_size;
  EXPECT_EQ(Hex(crl_signed), Hex(std::span(crl).subspan(outer_header, crl_signed.size())));
  ASSERT_EQ(crls.Parse(WithLongSignedPart(crl)), 0);
  EXPECT_EQ(crls.SignedPart(), WithLongHeader(crl_signed));
  EXPECT_TRUE(CertificateReader{}.SignedPart().empty()) << "nothing parsed";
}

// Extensions are held to the length forms the extension validator holds
// them to, inside certificates and CRLs as on their own: a longer form
// than the shortest is -3, whatever the tree makes of it.
TEST(TheReaders, RefuseExtensionsInALongerLengthFormThanTheShortest) {
  const std::vector<uint8_t> extension = Extension(kOidKeyUsage, B({0x03, 0x02, 0x01, 0x86}));
  // Only the extension's own header is lengthened; the SEQUENCE around it is written in the
  // shortest form.
  const std::vector<uint8_t> long_extension = WithLongHeader(extension);
  const std::vector<uint8_t> long_extensions = Extensions({long_extension});
  ExtensionSet alone;
  // On its own the set returns -3, the code its fault cases give to a long-form length that
  // re-encodes shorter.
  EXPECT_EQ(alone.Parse(long_extensions), -3) << "the validator on its own";

  CertFields cert;
  cert.extensions = long_extensions;
  CertificateReader certs;
  EXPECT_EQ(certs.Parse(MakeCert(cert)), -3);
  cert.extensions = Extensions({extension});
  // The same reader then accepts the shortest form, so the refusal came from the length form
  // alone.
  EXPECT_EQ(certs.Parse(MakeCert(cert)), kCertOk);

  CrlFields crl;
  crl.extensions = long_extensions;
  CrlReader crls;
  EXPECT_EQ(crls.Parse(MakeCrl(crl)), -3) << "CRL extensions";
  crl.extensions.reset();
  // This time the long form sits inside an entry's extensions instead of the list's.
  crl.entries = {
      Entry(B({0x01}), "250101000000Z",
            Extensions({WithLongHeader(Extension(kOidReasonCode, B({0x0A, 0x01, 0x01})))}))};
  EXPECT_EQ(crls.Parse(MakeCrl(crl)), -3) << "entry extensions";
}

TEST(ACrlReader, ReadsAListWithoutOptionalElements) {
  CrlFields fields;
  fields.next_update = false;
  CrlReader reader;
  ASSERT_EQ(reader.Parse(MakeCrl(fields)), 0);
  // Starts non-empty to show that NextUpdate clears it when the element is absent.
  std::string next = "x";
  ASSERT_EQ(reader.NextUpdate(&next), 0);
  EXPECT_EQ(next, "");
  std::string this_update;
  ASSERT_EQ(reader.ThisUpdate(&this_update), 0);
  // ThisUpdate widens the 13-character UTCTime to the 15-character text.
  EXPECT_EQ(this_update, "20250101000000Z");
  EXPECT_EQ(reader.EntryCount(), 0u);
  std::vector<uint8_t> serial;
  // With no entries, index 0 is refused with -1.
  EXPECT_EQ(reader.EntrySerial(0, &serial), -1);
  std::vector<uint8_t> ext;
  // With no [0] element, Extensions gives -4.
  EXPECT_EQ(reader.Extensions(&ext), -4);
}

TEST(ACrlReader, ReadsEntriesAndRefusesBadOnes) {
  const auto reason = Extensions({Extension(kOidReasonCode, B({0x0A, 0x01, 0x01}))});
  CrlFields fields;
  fields.entries = {Entry(B({0x01, 0x02, 0x03}), "250101000000Z"),
                    Entry(std::vector<uint8_t>(20, 0x22), "20250102000000Z", reason)};
  fields.extensions = Extensions({Extension(kOidCrlNumber, B({0x02, 0x01, 0x05}))});
  CrlReader reader;
  ASSERT_EQ(reader.Parse(MakeCrl(fields)), 0);
  ASSERT_EQ(reader.EntryCount(), 2u);
  std::vector<uint8_t> serial;
  ASSERT_EQ(reader.EntrySerial(1, &serial), 0);
  EXPECT_EQ(serial, std::vector<uint8_t>(20, 0x22));
  std::string date;
  ASSERT_EQ(reader.EntryDate(0, &date), 0);
  // Unlike ThisUpdate, EntryDate returns the date as encoded, without widening.
  EXPECT_EQ(date, "250101000000Z");
  // Index 2 of two entries is past the end and is refused with -2.
  EXPECT_EQ(reader.EntryDate(2, &date), -2);
  std::vector<uint8_t> ext;
  ASSERT_EQ(reader.EntryExtensions(1, &ext), 0);
  EXPECT_EQ(ext, reason);
  // The first entry has no extensions, which gives -4 just as it does for the list.
  EXPECT_EQ(reader.EntryExtensions(0, &ext), -4);
  ASSERT_EQ(reader.Extensions(&ext), 0);
  EXPECT_EQ(ext, *fields.extensions);

  struct Case {
    std::vector<uint8_t> entry;
    int code;
    const char* reason;
  } cases[] = {
      {Entry(B({1}), "2501010000000Z"), -25, "revocationDate of 14 characters"},
      {B({0x31, 0x00}), -20, "entry not a SEQUENCE"},
      {Entry({}, "250101000000Z"), -23, "empty serial"},
      {Entry(B({1}), "250101000000Z", B({0x04, 0x00})), -26, "extensions not a SEQUENCE"},
      {Entry(B({1}), "250101000000Z", Extensions({})), -4, "empty entry extensions"},
  };
  // The signature value not a BIT STRING.
  auto not_bits = MakeCrl({});
  // The signature is 4 bytes, after one unused-bits octet, behind a two-octet header. So size - 4
  // - 1 - 2 is the BIT STRING's tag, which is overwritten with the OCTET STRING tag.
  not_bits[not_bits.size() - 4 - 1 - 2] = der::kOctetString;
  EXPECT_EQ(reader.Parse(not_bits), -1);
  // The same reader parses each bad list after the previous one. Each failure must leave no
  // entries and refuse ThisUpdate with -1, so nothing from an earlier parse survives.
  for (const auto& c : cases) {
    CrlFields bad;
    bad.entries = {c.entry};
    EXPECT_EQ(reader.Parse(MakeCrl(bad)), c.code) << c.reason;
    EXPECT_EQ(reader.EntryCount(), 0u) << c.reason;
    EXPECT_EQ(reader.ThisUpdate(&date), -1) << c.reason;
  }
}

// An element the tree refuses to read (an OBJECT IDENTIFIER whose text is
// longer than the tree's room) where the version or an entry may stand. The
// same reader first takes a v2 list it then refuses, so that a read of the
// refused element that went on with the earlier version's value would reach
// the nodes the refusal freed.
TEST(ACrlReader, RefusesElementsTheTreeCannotReadWhereAnIntegerMayStand) {
  // Tag, length 45, then 45 content octets (0x2A and 44 more), so the length covers the whole
  // content.
  const std::vector<uint8_t> long_oid = [] {
    std::vector<uint8_t> oid = {der::kOid, 45, 0x2A};
    oid.insert(oid.end(), 44, 0x01);
    return oid;
  }();
  // Puts one raw element as the only entry of an otherwise valid list.
  const auto with_entry = [](std::vector<uint8_t> entry) {
    CrlFields fields;
    fields.entries = {std::move(entry)};
    return MakeCrl(fields);
  };
  // Refused after its version is read.
  const auto refused_v2 = with_entry(B({0x31, 0x00}));

  // tbsCertList with the unreadable element in the version's place.
  const auto unreadable_version = [&] {
    // Builds a list whose first tbs element is the unreadable OID, followed by algorithm, issuer
    // and thisUpdate, with no nextUpdate and no entries.
    Writer crl;
    crl.AddNested(der::kSequence, [&](Writer& c) {
      c.AddNested(der::kSequence, [&](Writer& tbs) {
        tbs.AddRaw(long_oid);
        tbs.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.3"); });
        tbs.AddRaw(Name("C=KZ;O=Bank;CN=Root"));
        tbs.Add(der::kUtcTime, testing::BytesOf("250101000000Z"));
      });
      c.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.3"); });
      c.Add(der::kBitString, B({0, 1, 2, 3, 4}));
    });
    return crl.Take();
  }();
  struct Case {
    std::vector<uint8_t> crl;
    int code;
    const char* reason;
  } cases[] = {
      {unreadable_version, -5, "unreadable element in the version's place"},
      {with_entry(long_oid), -20, "unreadable entry"},
      {with_entry(Extensions({long_oid})), -22, "unreadable serial"},
  };
  // One reader is reused for all cases, so each refused parse comes right after a parse of the v2
  // list.
  CrlReader reader;
  for (const auto& c : cases) {
    // Each round first parses the v2 list whose entry is a SET; the reader reads the version, then
    // fails with -20.
    ASSERT_EQ(reader.Parse(refused_v2), -20) << c.reason;
    EXPECT_EQ(reader.Parse(c.crl), c.code) << c.reason;
    std::string text;
    // After the refusal thisUpdate is gone as well, so ThisUpdate gives -1.
    EXPECT_EQ(reader.ThisUpdate(&text), -1) << c.reason;
  }
}

// The same unreadable element where the other readers take a tag first.
TEST(TheReaders, RefuseElementsTheTreeCannotReadWhereTheyTakeATag) {
  // The same element as in the CRL test: length 45, then 0x2A and 44 more octets.
  std::vector<uint8_t> long_oid = {der::kOid, 45, 0x2A};
  long_oid.insert(long_oid.end(), 44, 0x01);
  // Wraps raw content in a single SEQUENCE.
  const auto sequence = [](std::vector<uint8_t> inner) {
    Writer w;
    w.AddNested(der::kSequence, [&](Writer& s) { s.AddRaw(inner); });
    return w.Take();
  };

  CertFields cert;
  // The element stands after the six fields, where a unique identifier may go, in a default v3
  // certificate that writes no [3] element.
  cert.trailing = {long_oid};
  CertificateReader reader;
  EXPECT_EQ(reader.Parse(MakeCert(cert)), kCertBadShape) << "in a unique identifier's place";

  GeneralNameList names;
  // As the only member of a name list it gives -9, the code the fault cases give to an
  // x400Address.
  EXPECT_EQ(names.Parse(sequence(long_oid)), -9) << "as a GeneralName";

  ExtensionSet set;
  // Parse accepts both extensions; the unreadable element shows up only when each typed reader
  // looks inside, and each then refuses with -8.
  ASSERT_EQ(
      set.Parse(Extensions({Extension(kOidBasicConstraints, sequence(long_oid)),
                            Extension(kOidCrlDistributionPoints, sequence(sequence(long_oid)))})),
      0);
  bool ca = true;
  std::optional<uint32_t> path_length;
  EXPECT_EQ(set.ReadBasicConstraints(&ca, &path_length), -8) << "in BasicConstraints";
  DistributionPoint point;
  EXPECT_EQ(set.ReadCrlDistributionPoint(0, &point), -8) << "in a DistributionPoint";

  // One policy with one qualifier whose content holds an organization string followed, where
  // notice numbers go, by a SEQUENCE holding the unreadable element.
  Writer policies;
  policies.AddNested(der::kSequence, [&](Writer& seq) {
    seq.AddNested(der::kSequence, [&](Writer& info) {
      info.AddOid("1.2.643.100.113.1");
      info.AddNested(der::kSequence, [&](Writer& qualifiers) {
        qualifiers.AddNested(der::kSequence, [&](Writer& q) {
          q.AddOid("1.3.6.1.5.5.7.2.2");
          q.AddNested(der::kSequence, [&](Writer& notice) {
            notice.AddNested(der::kSequence, [&](Writer& ref) {
              ref.Add(der::kUtf8String, testing::BytesOf("Bank"));
              ref.AddRaw(sequence(long_oid));
            });
          });
        });
      });
    });
  });
  ASSERT_EQ(set.Parse(Extensions({Extension(kOidCertificatePolicies, policies.bytes())})), 0);
  PolicyInfo info;
  EXPECT_EQ(set.ReadCertificatePolicies(&info), -8) << "as a notice number";
}

TEST(ACrlReader, RefusesASignatureLongerThanItsBufferWithMinusThree) {
  CrlFields fields;
  // One octet more than the signature buffer holds.
  fields.signature.assign(kSignatureBufferSize + 1, 0x5A);
  CrlReader reader;
  ASSERT_EQ(reader.Parse(MakeCrl(fields)), 0);
  std::span<const uint8_t> value;
  // Parse succeeded, but here the CRL reader gives -3 where the certificate reader gives
  // kCertNoMemory.
  EXPECT_EQ(reader.SignatureValue(&value), -3);
  std::array<uint8_t, 8> small{};
  size_t length = 0;
  // Only the first 4 of the 8 zeroed bytes are offered; all 8 staying zero shows that nothing is
  // written.
  EXPECT_EQ(reader.SignatureValue(std::span(small).first(4), &length), -3);
  EXPECT_EQ(length, kSignatureBufferSize + 1);
  EXPECT_EQ(small, (std::array<uint8_t, 8>{}));
}

TEST(AnExtensionSet, FindsTheLastOfTwoEqualOidsAndReadsTypedValues) {
  ExtensionSet set;
  // Two subject key identifiers with different values, placed around a key usage.
  ASSERT_EQ(set.Parse(Extensions({Extension(kOidSubjectKeyId, B({0x04, 0x01, 0xAA})),
                                  Extension(kOidKeyUsage, B({0x03, 0x03, 0x07, 0x80, 0x80})),
                                  Extension(kOidSubjectKeyId, B({0x04, 0x01, 0xBB}))})),
            0);
  std::vector<uint8_t> ski;
  ASSERT_EQ(set.ReadSubjectKeyId(&ski), 0);
  // The later duplicate wins, so the result is bb rather than aa.
  EXPECT_EQ(Hex(ski), "bb");
  uint32_t usage = 0;
  ASSERT_EQ(set.ReadKeyUsage(&usage), 0);
  EXPECT_EQ(usage, 0x8080u);
  uint8_t code;
  // The set holds no reason code extension, which gives -2.
  EXPECT_EQ(set.ReadReasonCode(&code), -2);
  // Reading leaves the encoding as it was.
  EXPECT_EQ(set.Encode(), Extensions({Extension(kOidSubjectKeyId, B({0x04, 0x01, 0xAA})),
                                      Extension(kOidKeyUsage, B({0x03, 0x03, 0x07, 0x80, 0x80})),
                                      Extension(kOidSubjectKeyId, B({0x04, 0x01, 0xBB}))}));
  ExtensionSet empty;
  // A set that was never parsed gives -1 rather than -2.
  EXPECT_EQ(empty.ReadKeyUsage(&usage), -1);

  // A value whose content uses a longer length form reads, and stays as it was.
  const auto loose = Extensions({Extension(kOidSubjectKeyId, B({0x04, 0x81, 0x01, 0xAA}))});
  // A long length form inside the extension's value is accepted; the value reads, and Encode hands
  // back the input unchanged.
  ASSERT_EQ(set.Parse(loose), 0);
  ASSERT_EQ(set.ReadSubjectKeyId(&ski), 0);
  EXPECT_EQ(Hex(ski), "aa");
  EXPECT_EQ(set.Encode(), loose);
}

TEST(AnExtensionSet, ReadsThePrivateKeyUsagePeriod) {
  // SEQUENCE { [0] 20240101000000Z, [1] 20250101000000Z }
  Writer period;
  // The context tags 0x80 and 0x81 carry the two times with implicit tagging.
  period.AddNested(der::kSequence, [](Writer& p) {
    p.Add(0x80, testing::BytesOf("20240101000000Z")).Add(0x81, testing::BytesOf("20250101000000Z"));
  });
  ExtensionSet set;
  ASSERT_EQ(set.Parse(Extensions({Extension(kOidPrivateKeyUsagePeriod, period.bytes())})), 0);
  std::string before, after;
  ASSERT_EQ(set.ReadPrivateKeyUsagePeriod(&before, &after), 0);
  EXPECT_EQ(before, "20240101000000Z");
  EXPECT_EQ(after, "20250101000000Z");
  // A text longer than 15 characters is outside the shape.
  Writer longer;
  longer.AddNested(der::kSequence,
                   [](Writer& p) { p.Add(0x80, testing::BytesOf("20240101000000.5Z")); });
  ASSERT_EQ(set.Parse(Extensions({Extension(kOidPrivateKeyUsagePeriod, longer.bytes())})), 0);
  // Parse still succeeds; the typed reader refuses the 17-character text with -8.
  EXPECT_EQ(set.ReadPrivateKeyUsagePeriod(&before, &after), -8);
}

// A user notice's explicit text is cut to 200 characters, between
// characters, whatever string type the peer used.
TEST(AnExtensionSet, CutsTheNoticeTextBetweenCharacters) {
  std::vector<uint8_t> bmp;
  // 250 characters of two BMP octets each, 500 octets in all.
  for (int i = 0; i < 250; ++i) bmp.insert(bmp.end(), {0x04, 0x16});  // U+0416 'Ж'
  Writer policies;
  policies.AddNested(der::kSequence, [&](Writer& seq) {
    seq.AddNested(der::kSequence, [&](Writer& info) {
      info.AddOid("1.2.643.100.113.1");
      info.AddNested(der::kSequence, [&](Writer& qualifiers) {
        qualifiers.AddNested(der::kSequence, [&](Writer& q) {
          q.AddOid("1.3.6.1.5.5.7.2.2");
          q.AddNested(der::kSequence, [&](Writer& notice) { notice.Add(der::kBmpString, bmp); });
        });
      });
    });
  });
  ExtensionSet set;
  ASSERT_EQ(set.Parse(Extensions({Extension(kOidCertificatePolicies, policies.bytes())})), 0);
  PolicyInfo info;
  ASSERT_EQ(set.ReadCertificatePolicies(&info), 0);
  std::string expected;
  // 200 of the 250 characters, each two bytes in UTF-8, so the cut falls between characters and
  // never inside one.
  for (int i = 0; i < 200; ++i) expected += "Ж";
  EXPECT_EQ(info.notice_text, expected);
  // The notice carries no reference, so there is no notice number.
  EXPECT_FALSE(info.notice_number);
}

TEST(ACertificateReader, TakesLevelsAboveFromTheFirstMatchingOtherName) {
  // Builds an otherName as [0] { type-id OID, [0] { value } }, with the value added raw.
  auto other_name = [](const char* oid, std::vector<uint8_t> value) {
    Writer w;
    w.AddNested(0xA0, [&](Writer& o) {
      o.AddOid(oid).AddNested(0xA0, [&](Writer& v) { v.AddRaw(value); });
    });
    return w.Take();
  };
  // Puts the names in an issuerAltName extension of a default certificate and returns LevelsAbove.
  auto levels = [&](std::vector<std::vector<uint8_t>> names) {
    Writer general_names;
    general_names.AddNested(der::kSequence, [&](Writer& g) {
      for (const auto& n : names) g.AddRaw(n);
    });
    CertFields fields;
    fields.extensions = Extensions({Extension(kOidIssuerAltName, general_names.Take())});
    CertificateReader reader;
    EXPECT_EQ(reader.Parse(MakeCert(fields)), kCertOk);
    return reader.LevelsAbove();
  };
  const char* kOid = "1.3.6.1.4.1.32473.2.10";
  // The first otherName has another OID and is passed over; the second matches, so its INTEGER 4
  // is taken.
  EXPECT_EQ(
      levels({other_name("1.2.3", B({0x02, 0x01, 0x07})), other_name(kOid, B({0x02, 0x01, 0x04}))}),
      4u);
  // An OID one arc below kOid also matches, and its two-octet INTEGER gives 256.
  EXPECT_EQ(levels({other_name("1.3.6.1.4.1.32473.2.10.1", B({0x02, 0x02, 0x01, 0x00}))}), 256u);
  // A matching OID whose value is not an INTEGER gives the default of 1, not an error.
  EXPECT_EQ(levels({other_name(kOid, B({0x04, 0x01, 0x04}))}), 1u) << "not an INTEGER";
  std::vector<std::vector<uint8_t>> eight(7, other_name("1.2.3", B({0x05, 0x00})));
  eight.push_back(other_name(kOid, B({0x02, 0x01, 0x05})));
  // Seven non-matching names come first and the match is eighth, so it is never reached.
  EXPECT_EQ(levels(eight), 1u) << "only the first 7 otherNames are examined";
  CertificateReader none;
  // Without a parsed certificate, LevelsAbove is 1.
  EXPECT_EQ(none.LevelsAbove(), 1u);
}

TEST(AnExtensionSet, RefusesEachFaultWithItsCode) {
  struct Case {
    std::vector<uint8_t> der;
    int code;
    const char* reason;
  } cases[] = {
      {B({0x31, 0x00}), -2, "a SET"},
      {B({0x30, 0x81, 0x02, 0x30, 0x00}), -3, "a long-form length that re-encodes shorter"},
      {B({0x30, 0x00}), -4, "no extension"},
      {B({0x30, 0x02, 0x31, 0x00}), -5, "an extension not a SEQUENCE"},
      {B({0x30, 0x0A, 0x30, 0x08, 0x06, 0x01, 0x55, 0x02, 0x01, 0x00, 0x04, 0x00}), -6,
       "three elements without a BOOLEAN"},
      {B({0x30, 0x07, 0x30, 0x05, 0x06, 0x01, 0x55, 0x02, 0x00}), -7, "extnValue not OCTET STRING"},
      {B({0x30, 0x06, 0x30, 0x04, 0x05, 0x00, 0x04, 0x00}), -7, "extnID not an OID"},
  };
  // Each case runs on a fresh set, and a refused set must report parsed() as false.
  for (const auto& c : cases) {
    ExtensionSet set;
    EXPECT_EQ(set.Parse(c.der), c.code) << c.reason;
    EXPECT_FALSE(set.parsed()) << c.reason;
  }
}

TEST(AnExtensionSet, WritesTheRequestExtensions) {
  ExtensionSet set;
  // The set is built in the order written, so key usage comes first in the encoding.
  ASSERT_EQ(set.WriteKeyUsage(0xC0), 0);
  ASSERT_EQ(set.WriteSubjectKeyId(B({0x01, 0x02})), 0);
  EXPECT_EQ(Hex(set.Encode()),
            "301a"
            "300b0603551d0f0404030200c0"    // keyUsage: BIT STRING, 0 unused bits, C0
            "300b0603551d0e040404020102");  // subjectKeyIdentifier: OCTET STRING 0102
  // EncodedSize must agree with the length of what Encode returns.
  EXPECT_EQ(set.EncodedSize(), set.Encode().size());
  // 0x100 is refused with -8, and the earlier 0xC0 stays, as the read-back below shows.
  EXPECT_EQ(set.WriteKeyUsage(0x100), -8);
  ExtensionSet again;
  // A fresh set parses the written encoding, so writing and reading agree on the value.
  ASSERT_EQ(again.Parse(set.Encode()), 0);
  uint32_t usage = 0;
  ASSERT_EQ(again.ReadKeyUsage(&usage), 0);
  EXPECT_EQ(usage, 0xC0u);
}

TEST(AGeneralNameList, RefusesEachFaultWithItsCode) {
  struct Case {
    std::vector<uint8_t> der;
    int code;
    const char* reason;
  } cases[] = {
      {B({0x31, 0x00}), -2, "a SET"},
      {B({0x30, 0x02, 0x82, 0x00}), -3, "empty dNSName"},
      {B({0x30, 0x04, 0xA0, 0x02, 0x06, 0x00}), -4, "otherName of one element"},
      {B({0x30, 0x06, 0xA0, 0x04, 0x05, 0x00, 0xA0, 0x00}), -5, "otherName type-id not an OID"},
      {B({0x30, 0x07, 0xA0, 0x05, 0x06, 0x01, 0x55, 0xA1, 0x00}), -6, "otherName value not [0]"},
      {B({0x30, 0x02, 0xA4, 0x00}), -7, "empty directoryName"},
      {B({0x30, 0x08, 0xA5, 0x06, 0x80, 0x00, 0x81, 0x00, 0x82, 0x00}), -8, "ediPartyName of 3"},
      {B({0x30, 0x02, 0xA3, 0x00}), -9, "x400Address"},
  };
  // Each case runs on a fresh list.
  for (const auto& c : cases) {
    GeneralNameList list;
    EXPECT_EQ(list.Parse(c.der), c.code) << c.reason;
  }
  GeneralNameList list;
  // Two dNSNames, 'a' and then 'b'.
  ASSERT_EQ(list.Parse(B({0x30, 0x06, 0x82, 0x01, 'a', 0x82, 0x01, 'b'})), 0);
  std::vector<uint8_t> v;
  // First and Next step through the names of one type in order. Next past the last one gives -1,
  // and First on a type absent from the list also gives -1.
  ASSERT_EQ(list.First(kDnsName, &v), 0);
  EXPECT_EQ(v, B({'a'}));
  ASSERT_EQ(list.Next(kDnsName, &v), 0);
  EXPECT_EQ(v, B({'b'}));
  EXPECT_EQ(list.Next(kDnsName, &v), -1);
  EXPECT_EQ(list.First(kUri, &v), -1);
}

// Builds an Attribute as SEQUENCE { OID, SET of values }, with the values added raw and in the
// given order, not sorted.
std::vector<uint8_t> Attribute(const char* oid, std::vector<std::vector<uint8_t>> values) {
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& a) {
    a.AddOid(oid);
    a.AddNested(der::kSet, [&](Writer& s) {
      for (const auto& v : values) s.AddRaw(v);
    });
  });
  return w.Take();
}

// Takes the outer tag as an argument, so the implicit [0] form can be tried as well as a SET.
std::vector<uint8_t> Set(uint8_t tag, std::vector<std::vector<uint8_t>> attributes) {
  Writer w;
  w.AddNested(tag, [&](Writer& s) {
    for (const auto& a : attributes) s.AddRaw(a);
  });
  return w.Take();
}

TEST(AnAttributeSet, ChecksTheAttributesTheSystemKnows) {
  const auto oid = B({0x06, 0x01, 0x55});
  const auto digest = B({0x04, 0x02, 0x01, 0x02});
  // A 13-character UTCTime written out byte by byte.
  const auto utc = B({0x17, 0x0D, '2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  struct Case {
    std::vector<uint8_t> der;
    int code;
    const char* reason;
  } cases[] = {
      {Set(der::kSet,
           {Attribute("1.2.840.113549.1.9.3", {oid}), Attribute("1.2.840.113549.1.9.4", {digest}),
            Attribute("1.2.840.113549.1.9.5", {utc}), Attribute("1.2.3", {oid, oid})}),
       0, "the signed attributes of a message, and an unknown one with two values"},
      {Set(0xA0, {Attribute("1.2.840.113549.1.9.25.3", {B({0x04, 0x04, 1, 2, 3, 4})})}), 0,
       "an implicitly tagged set, randomNonce of 4 octets"},
      {B({0x31, 0x81, 0x00}), -2, "a long-form length that re-encodes shorter"},
      {Set(der::kSet, {}), -3, "no attribute"},
      {Set(der::kSet, {B({0x30, 0x03, 0x06, 0x01, 0x55})}), -4, "an attribute of one element"},
      {Set(der::kSet, {Attribute("1.2.3", {})}), -5, "no value"},
      {Set(der::kSet, {Attribute("1.2.840.113549.1.9.3", {oid, oid})}), -6, "two contentTypes"},
      {Set(der::kSet, {Attribute("1.2.840.113549.1.9.4", {B({0x04, 0x00})})}), -6,
       "empty messageDigest"},
      {Set(der::kSet, {Attribute("1.2.840.113549.1.9.25.3", {B({0x04, 0x03, 1, 2, 3})})}), -6,
       "randomNonce of 3 octets"},
      {Set(der::kSet, {Attribute("1.2.840.113549.1.9.14", {B({0x30, 0x00})})}), -6,
       "extensionRequest without extensions"},
  };
  // CheckAttributeSet is a free function: 0 means accepted, and each fault has its own negative
  // code.
  for (const auto& c : cases) EXPECT_EQ(CheckAttributeSet(c.der), c.code) << c.reason;
}

// A signedData with no certificates, one SignerInfo built from `signer`.
// `before_signers`: an element put between encapContentInfo and signerInfos.
std::vector<uint8_t> SignedData(const std::vector<std::vector<uint8_t>>& signer,
                                const std::vector<uint8_t>& before_signers = {}) {
  // Builds ContentInfo { OID, [0] { SignedData } }. The SignedData has version 1, one digest
  // algorithm, an encapContentInfo without content, and one SignerInfo.
  Writer w;
  w.AddNested(der::kSequence, [&](Writer& ci) {
    ci.AddOid("1.2.840.113549.1.7.2");
    ci.AddNested(0xA0, [&](Writer& c) {
      c.AddNested(der::kSequence, [&](Writer& sd) {
        sd.AddUnsigned(1);
        sd.AddNested(der::kSet, [](Writer& d) {
          d.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.9"); });
        });
        sd.AddNested(der::kSequence, [](Writer& e) { e.AddOid("1.2.840.113549.1.7.1"); });
        // before_signers goes between encapContentInfo and signerInfos, where the optional
        // certificates or CRLs stand.
        if (!before_signers.empty()) sd.AddRaw(before_signers);
        sd.AddNested(der::kSet, [&](Writer& s) {
          s.AddNested(der::kSequence, [&](Writer& si) {
            // The SignerInfo's fields are added raw in the given order, so each test chooses which
            // optional fields appear.
            for (const auto& field : signer) si.AddRaw(field);
          });
        });
      });
    });
  });
  return w.Take();
}

TEST(AContentInfoReader, RefusesSignedAttributesInAFiveElementSignerInfo) {
  Writer f;
  // One writer serves every field: each fill writes one element and Take hands it back.
  auto field = [&](auto fill) {
    fill(f);
    return f.Take();
  };
  const auto version = field([](Writer& w) { w.AddUnsigned(1); });
  // The signer identifier as an implicit [0] of two octets.
  const auto sid = field([](Writer& w) { w.Add(0x80, B({1, 2})); });
  const auto algorithm = field(
      [](Writer& w) { w.AddNested(der::kSequence, [](Writer& a) { a.AddOid("1.2.643.2.2.9"); }); });
  // Signed attributes as an implicit [0] set holding one attribute.
  const auto attrs = Set(0xA0, {Attribute("1.2.3", {B({0x05, 0x00})})});
  const auto signature = field([](Writer& w) { w.Add(der::kOctetString, B({9})); });
  ContentInfoReader reader;
  // Five elements without attributes: version, sid, digest algorithm, signature algorithm and
  // signature.
  EXPECT_EQ(reader.Parse(SignedData({version, sid, algorithm, algorithm, signature})), kSignedData);
  // Six elements, with the attributes between the two algorithms.
  EXPECT_EQ(reader.Parse(SignedData({version, sid, algorithm, attrs, algorithm, signature})),
            kSignedData);
  // Five elements with the attributes in place of the signature algorithm are refused with -4, and
  // type() falls back to -1.
  EXPECT_EQ(reader.Parse(SignedData({version, sid, algorithm, attrs, signature})), -4);
  EXPECT_EQ(reader.type(), -1);
}

TEST(AContentInfoReader, RefusesAnElementTheTreeCannotReadWhereCertificatesMayStand) {
  std::vector<uint8_t> long_oid = {der::kOid, 45, 0x2A};
  long_oid.insert(long_oid.end(), 44, 0x01);
  ContentInfoReader reader;
  // An empty signer list with the unreadable OID where certificates may stand; it is refused with
  // -4 and the reader keeps no tree.
  EXPECT_EQ(reader.Parse(SignedData({}, long_oid)), -4);
  EXPECT_TRUE(reader.tree().empty());
}

TEST(AContentInfoReader, RefusesEachOuterFaultWithItsCode) {
  Writer w;
  // Builds ContentInfo { oid, content wrapped in `tag` }; the shared writer hands back each result
  // through Take.
  auto info = [&](const char* oid, uint8_t tag, std::vector<uint8_t> inner) {
    w.AddNested(der::kSequence, [&](Writer& ci) {
      ci.AddOid(oid);
      ci.AddNested(tag, [&](Writer& c) { c.AddRaw(inner); });
    });
    return w.Take();
  };
  struct Case {
    std::vector<uint8_t> der;
    int code;
    const char* reason;
  } cases[] = {
      {info("1.2.840.113549.1.7.1", 0xA0, B({0x04, 0x01, 0x41})), kData, "data"},
      {{}, -1, "empty"},
      {B({0x31, 0x00}), -1, "a SET"},
      {B({0x30, 0x02, 0x05, 0x00}), -2, "no content"},
      {info("1.2.840.113549.1.7.9", 0xA0, B({0x04, 0x01, 0x41})), -3, "unknown type"},
      {info("1.2.840.113549.1.7.1", 0xA1, B({0x04, 0x01, 0x41})), -4, "content not [0]"},
      {info("1.2.840.113549.1.7.1", 0xA0, B({0x04, 0x00})), -4, "empty data"},
      {info("1.2.840.113549.1.7.3", 0xA0, B({0x30, 0x00})), -4, "empty envelopedData"},
  };
  for (const auto& c : cases) {
    ContentInfoReader reader;
    EXPECT_EQ(reader.Parse(c.der), c.code) << c.reason;
  }
}

}  // namespace
}  // namespace velt::certkit

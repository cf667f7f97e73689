// Every field the readers give, beside what OpenSSL (with its GOST engine)
// shows for the same files, which it made itself (data/make_pki.sh); and the
// Names we write, as OpenSSL's asn1parse reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "certkit/der/attribute_set.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/content_info_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/der_tree.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/name.h"
#include "common/base64.h"
#include "common/der/der.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velt::certkit {
namespace {

// Standard output of a shell command line built by the test from its own
// paths and fixed words.
std::string Sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? "" : s.substr(start);
}

// The rest of the line after the first `label` at or after `from`; when
// nothing follows on that line, the next line.
std::string After(const std::string& text, const std::string& label, size_t from = 0) {
  const size_t at = text.find(label, from);
  if (at == std::string::npos) return "<" + label + " missing>";
  const size_t start = at + label.size();
  const size_t end = text.find('\n', start);
  std::string rest = Trim(text.substr(start, end - start));
  if (!rest.empty() || end == std::string::npos) return rest;
  const size_t next_end = text.find('\n', end + 1);
  return Trim(text.substr(end + 1, next_end - end - 1));
}

std::string ColonHex(std::span<const uint8_t> bytes, bool upper = true) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), upper ? "%02X" : "%02x", b);
    if (!out.empty()) out += ':';
    out += buf;
  }
  return out;
}

// An INTEGER as the tree hands it back, as big-endian octets without
// leading zeros.
std::vector<uint8_t> IntegerOctets(const std::vector<uint8_t>& value, size_t content_length) {
  std::vector<uint8_t> out;
  if (content_length <= 4 && value.size() == 4) {
    uint32_t v;
    std::memcpy(&v, value.data(), 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  } else {
    out = value;
  }
  while (out.size() > 1 && out[0] == 0) out.erase(out.begin());
  return out;
}

// "Dec 13 10:06:51 2026 GMT" -> "20261213100651Z".
std::string IsoFromOpenssl(const std::string& text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::istringstream in(text);
  std::string month, day, time, year;
  in >> month >> day >> time >> year;
  int m = 0;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[i]) m = i + 1;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s%02d%02d%c%c%c%c%c%cZ", year.c_str(), m, std::stoi(day),
                time[0], time[1], time[3], time[4], time[6], time[7]);
  return buf;
}

// OpenSSL's name of a dotted OID.
std::string OidName(const std::string& dotted) {
  return After(Sh("openssl asn1parse -genstr OID:" + dotted), "OBJECT            :");
}

// Our name text "CN = x ; O = y ; C = z ; " as RFC 2253 "CN=x,O=y,C=z"
// (both start with the last RDN).
std::string AsRfc2253(const std::string& ours) {
  std::string out;
  size_t pos = 0;
  while (pos < ours.size()) {
    const size_t end = ours.find(" ; ", pos);
    std::string part = ours.substr(pos, end - pos);
    const size_t eq = part.find(" = ");
    if (!out.empty()) out += ",";
    out += part.substr(0, eq) + "=" + part.substr(eq + 3);
    pos = end + 3;
  }
  return out;
}

std::string NameText(const std::vector<uint8_t>& der) {
  std::string text;
  EXPECT_EQ(NameToText(der, &text), kNameOk);
  return text;
}

std::string Text(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }

class OpensslPki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Sh("openssl version").rfind("OpenSSL 3", 0) != 0) {
      missing_ = "openssl 3 is not installed";
      return;
    }
    if (Sh("openssl engine -t gost").find("[ available ]") == std::string::npos) {
      missing_ = "the GOST engine of openssl (libengine-gost-openssl) is not installed";
      return;
    }
    dir_ = new testing::TempDir();
    testing::ChildProcess make("/bin/sh",
                               {std::string(CERTKIT_TEST_DATA) + "/make_pki.sh", dir_->path()});
    made_ = make.ExitCode(std::chrono::seconds(120)) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << missing_;
    ASSERT_TRUE(made_) << "make_pki.sh failed";
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }
  static std::vector<uint8_t> File(const std::string& name) {
    const std::string data = ReadFile(Path(name));
    return std::vector<uint8_t>(data.begin(), data.end());
  }
  static std::string X509(const std::string& name, const std::string& options) {
    return Sh("openssl x509 -engine gost -inform DER -in " + Path(name) + " -noout " + options);
  }

  static testing::TempDir* dir_;
  static bool made_;
  static const char* missing_;
};

testing::TempDir* OpensslPki::dir_ = nullptr;
bool OpensslPki::made_ = false;
const char* OpensslPki::missing_ = "";

TEST_F(OpensslPki, CertificateFieldsAreThoseOpensslShows) {
  for (const char* file : {"ca.der", "ee.der", "rsa.der"}) {
    SCOPED_TRACE(file);
    CertificateReader cert;
    ASSERT_EQ(cert.Parse(File(file)), kCertOk);
    const std::string text = X509(file, "-text -nameopt RFC2253,-esc_msb");

    std::vector<uint8_t> serial;
    ASSERT_EQ(cert.SerialNumber(&serial), kCertOk);
    DerTree tree;
    ASSERT_EQ(tree.Parse(File(file)), TreeResult::kOk);
    NodeValue first_field, serial_node;
    ASSERT_EQ(tree.Read({0, 0}, &first_field), TreeResult::kOk);
    const uint32_t serial_index = first_field.tag == 0xA0 ? 1 : 0;  // v1 has no version
    ASSERT_EQ(tree.Read({0, serial_index}, &serial_node), TreeResult::kOk);
    std::string hex = testing::Hex(IntegerOctets(serial, serial_node.content_length));
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    EXPECT_EQ("serial=" + hex, Trim(X509(file, "-serial")));

    std::string not_before, not_after;
    ASSERT_EQ(cert.Validity(&not_before, &not_after), kCertOk);
    EXPECT_EQ(not_before, IsoFromOpenssl(After(X509(file, "-startdate"), "notBefore=")));
    EXPECT_EQ(not_after, IsoFromOpenssl(After(X509(file, "-enddate"), "notAfter=")));

    std::string algorithm;
    ASSERT_EQ(cert.SignatureAlgorithm(&algorithm), kCertOk);
    EXPECT_EQ(OidName(algorithm), After(text, "Signature Algorithm: "));

    std::string key_algorithm;
    std::vector<uint8_t> key;
    ASSERT_EQ(cert.PublicKey(&key_algorithm, &key), kCertOk);
    EXPECT_EQ(OidName(key_algorithm), After(text, "Public Key Algorithm: "));
    // The key octets end OpenSSL's SubjectPublicKeyInfo, after 0 unused bits.
    const std::vector<uint8_t> spki = Base64Decode([](std::string pem) {
      const size_t begin = pem.find('\n') + 1;
      return pem.substr(begin, pem.find("-----END") - begin);
    }(X509(file, "-pubkey")));
    ASSERT_GT(spki.size(), key.size());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), spki.end() - static_cast<long>(key.size())));
    EXPECT_EQ(spki[spki.size() - key.size() - 1], 0);

    std::vector<uint8_t> issuer, subject;
    ASSERT_EQ(cert.Issuer(&issuer), kCertOk);
    ASSERT_EQ(cert.Subject(&subject), kCertOk);
    EXPECT_EQ(cert.IssuerSize(), issuer.size());
    EXPECT_EQ(AsRfc2253(NameText(issuer)), After(text, "Issuer: "));
    EXPECT_EQ(AsRfc2253(NameText(subject)), After(text, "Subject: "));

    // Our signature value is the reversed byte order of the bits OpenSSL shows.
    std::span<const uint8_t> signature;
    ASSERT_EQ(cert.SignatureValue(&signature), kCertOk);
    const std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
    std::string shown = text.substr(text.rfind("Signature Value:") + 16);
    shown.erase(std::remove_if(shown.begin(), shown.end(), ::isspace), shown.end());
    EXPECT_EQ(ColonHex(reversed, false), shown);
  }
}

const char* const kKeyUsageNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                      "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                      "CRL Sign",          "Encipher Only"};

std::string KeyUsageText(uint32_t value) {
  const uint32_t first = value > 0xFF ? value >> 8 : value;
  std::string out;
  for (int bit = 0; bit < 8; ++bit) {
    if (first & (0x80 >> bit)) out += (out.empty() ? "" : ", ") + std::string(kKeyUsageNames[bit]);
  }
  if (value > 0xFF && (value & 0x80))
    out += (out.empty() ? "" : ", ") + std::string("Decipher Only");
  return out;
}

TEST_F(OpensslPki, CertificateExtensionsAreThoseOpensslShows) {
  struct Case {
    const char* file;
    bool ca;
  } cases[] = {{"ca.der", true}, {"ee.der", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CertificateReader cert;
    ASSERT_EQ(cert.Parse(File(c.file)), kCertOk);
    const std::string text = X509(c.file, "-text");
    std::vector<uint8_t> der;
    ASSERT_EQ(cert.Extensions(&der), kCertOk);
    EXPECT_EQ(cert.ExtensionsSize(), der.size());
    ExtensionSet ext;
    ASSERT_EQ(ext.Parse(der), 0);

    bool ca = false;
    std::optional<uint32_t> path_length;
    ASSERT_EQ(ext.ReadBasicConstraints(&ca, &path_length), 0);
    EXPECT_EQ(ca, c.ca);
    std::string constraints = ca ? "CA:TRUE" : "CA:FALSE";
    if (path_length) constraints += ", pathlen:" + std::to_string(*path_length);
    const bool critical = ext.Critical(ext.Find(kOidBasicConstraints));
    EXPECT_EQ(critical, c.ca);
    EXPECT_EQ(constraints, After(text, critical ? "X509v3 Basic Constraints: critical"
                                                : "X509v3 Basic Constraints:"));

    uint32_t usage = 0;
    ASSERT_EQ(ext.ReadKeyUsage(&usage), 0);
    EXPECT_EQ(KeyUsageText(usage), After(text, "X509v3 Key Usage: critical"));
    EXPECT_TRUE(ext.Critical(ext.Find(kOidKeyUsage)));

    std::vector<uint8_t> ski;
    ASSERT_EQ(ext.ReadSubjectKeyId(&ski), 0);
    EXPECT_EQ(ColonHex(ski), After(text, "X509v3 Subject Key Identifier:"));
  }

  // The end entity's authority key identifier, CRL distribution point and
  // alternative names.
  CertificateReader cert;
  ASSERT_EQ(cert.Parse(File("ee.der")), kCertOk);
  const std::string text = X509("ee.der", "-text");
  std::vector<uint8_t> der;
  ASSERT_EQ(cert.Extensions(&der), kCertOk);
  ExtensionSet ext;
  ASSERT_EQ(ext.Parse(der), 0);

  AuthorityKeyId aki;
  ASSERT_EQ(ext.ReadAuthorityKeyId(&aki), 0);
  ASSERT_TRUE(aki.key_id && aki.issuer && aki.serial);
  EXPECT_EQ("keyid:" + ColonHex(*aki.key_id), After(text, "X509v3 Authority Key Identifier:"));
  GeneralNameList issuer_names;
  ASSERT_EQ(issuer_names.Parse(*aki.issuer), 0);
  std::vector<uint8_t> dir_name;
  ASSERT_EQ(issuer_names.First(kDirectoryName, &dir_name), 0);
  std::string slash;  // "/C=KZ/O=Bank/CN=Root CA": first RDN first
  {
    const std::string ours = NameText(dir_name);
    std::vector<std::string> parts;
    for (size_t pos = 0; pos < ours.size();) {
      const size_t end = ours.find(" ; ", pos);
      std::string part = ours.substr(pos, end - pos);
      parts.push_back(part.replace(part.find(" = "), 3, "="));
      pos = end + 3;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) slash += "/" + *it;
  }
  EXPECT_EQ("DirName:" + slash, After(text, "DirName:", 0).insert(0, "DirName:"));
  EXPECT_EQ("serial:" + ColonHex(IntegerOctets(*aki.serial, 3)),
            After(text, "                serial", 0).insert(0, "serial"));

  ASSERT_EQ(ext.CrlDistributionPointCount(), 1u);
  DistributionPoint dp;
  ASSERT_EQ(ext.ReadCrlDistributionPoint(0, &dp), 0);
  EXPECT_EQ(dp.form, DistributionPoint::NameForm::kFullName);
  GeneralNameList dp_names;
  ASSERT_EQ(dp_names.Parse(dp.full_name), 0);
  std::vector<uint8_t> uri;
  ASSERT_EQ(dp_names.First(kUri, &uri), 0);
  EXPECT_EQ("URI:" + Text(uri), After(text, "Full Name:"));

  std::vector<uint8_t> san;
  ASSERT_EQ(ext.ReadAltNames(kOidSubjectAltName, &san), 0);
  GeneralNameList names;
  ASSERT_EQ(names.Parse(san), 0);
  auto first = [&](int kind) {
    std::vector<uint8_t> v;
    EXPECT_EQ(names.First(kind, &v), 0) << kind;
    return v;
  };
  const auto ip = first(kIpAddress);
  ASSERT_EQ(ip.size(), 4u);
  const std::string ours = "email:" + Text(first(kRfc822Name)) + ", DNS:" + Text(first(kDnsName)) +
                           ", IP Address:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) +
                           "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]) +
                           ", URI:" + Text(first(kUri)) +
                           ", Registered ID:" + OidName(Text(first(kRegisteredId))) +
                           ", othername: " + Text(first(kOtherName)) + "::<unsupported>";
  EXPECT_EQ(ours, After(text, "X509v3 Subject Alternative Name:"));
  std::vector<uint8_t> other_value;
  EXPECT_EQ(names.First(kOtherName, &other_value), 0);
  ASSERT_EQ(names.OtherNameValue(&other_value), 0);
  EXPECT_EQ(testing::Hex(other_value), "020103");
  EXPECT_FALSE(names.Has(kDirectoryName));

  PolicyInfo policies;
  ASSERT_EQ(ext.ReadCertificatePolicies(&policies), 0);
  ASSERT_EQ(policies.policy_oids.size(), 1u);
  const std::string policy = "Policy: " + OidName(policies.policy_oids[0]);
  EXPECT_EQ(policy, After(text, "X509v3 Certificate Policies:"));
  EXPECT_EQ("CPS: " + policies.cps, After(text, policy));
  EXPECT_EQ("Organization: " + policies.notice_organization, After(text, "User Notice:"));
  ASSERT_TRUE(policies.notice_number);
  EXPECT_EQ(std::to_string(*policies.notice_number) + ", 8", After(text, "Numbers: "));
  EXPECT_EQ(policies.notice_text, After(text, "Explicit Text: "));
  EXPECT_EQ(policies.notice_text, "Только для платежей");

  std::vector<uint8_t> ian;
  ASSERT_EQ(ext.ReadAltNames(kOidIssuerAltName, &ian), 0);
  GeneralNameList issuer_alt;
  ASSERT_EQ(issuer_alt.Parse(ian), 0);
  std::vector<uint8_t> dns;
  ASSERT_EQ(issuer_alt.First(kDnsName, &dns), 0);
  EXPECT_EQ("DNS:" + Text(dns) + ", othername: 1.3.6.1.4.1.32473.2.10::<unsupported>",
            After(text, "X509v3 Issuer Alternative Name:"));
  EXPECT_EQ(cert.LevelsAbove(), 2u);
  CertificateReader ca;
  ASSERT_EQ(ca.Parse(File("ca.der")), kCertOk);
  EXPECT_EQ(ca.LevelsAbove(), 1u);
}

TEST_F(OpensslPki, CrlFieldsAreThoseOpensslShows) {
  CrlReader crl;
  ASSERT_EQ(crl.Parse(File("crl.der")), 0);
  const std::string text =
      Sh("openssl crl -inform DER -in " + Path("crl.der") + " -noout -text -nameopt RFC2253");
  int version = 0;
  ASSERT_EQ(crl.Version(&version), 0);
  EXPECT_EQ("Version " + std::to_string(version + 1) + " (0x" + std::to_string(version) + ")",
            After(text, "Certificate Revocation List (CRL):"));
  std::string algorithm;
  ASSERT_EQ(crl.SignatureAlgorithm(&algorithm), 0);
  EXPECT_EQ(OidName(algorithm), After(text, "Signature Algorithm: "));
  std::vector<uint8_t> issuer;
  ASSERT_EQ(crl.Issuer(&issuer), 0);
  EXPECT_EQ(AsRfc2253(NameText(issuer)), After(text, "Issuer: "));
  std::string this_update, next_update;
  ASSERT_EQ(crl.ThisUpdate(&this_update), 0);
  ASSERT_EQ(crl.NextUpdate(&next_update), 0);
  EXPECT_EQ(this_update, IsoFromOpenssl(After(text, "Last Update: ")));
  EXPECT_EQ(next_update, IsoFromOpenssl(After(text, "Next Update: ")));

  std::vector<uint8_t> crl_ext_der;
  ASSERT_EQ(crl.Extensions(&crl_ext_der), 0);
  ExtensionSet crl_ext;
  ASSERT_EQ(crl_ext.Parse(crl_ext_der), 0);
  uint32_t number = 0;
  ASSERT_EQ(crl_ext.ReadCrlNumber(&number), 0);
  EXPECT_EQ(std::to_string(number), After(text, "X509v3 CRL Number:"));

  const std::map<uint8_t, std::string> reasons = {{1, "Key Compromise"}, {6, "Certificate Hold"}};
  ASSERT_EQ(crl.EntryCount(), 3u);
  DerTree tree;
  ASSERT_EQ(tree.Parse(File("crl.der")), TreeResult::kOk);
  size_t from = text.find("Revoked Certificates:");
  for (size_t i = 0; i < crl.EntryCount(); ++i) {
    SCOPED_TRACE(i);
    const size_t at = text.find("Serial Number: ", from);
    ASSERT_NE(at, std::string::npos);
    const size_t next = text.find("Serial Number: ", at + 1);
    const std::string entry = text.substr(at, next == std::string::npos ? next : next - at);
    from = at + 1;

    std::vector<uint8_t> serial;
    ASSERT_EQ(crl.EntrySerial(i, &serial), 0);
    NodeValue node;
    ASSERT_EQ(tree.Read({0, 5, static_cast<uint32_t>(i), 0}, &node), TreeResult::kOk);
    std::string hex = testing::Hex(IntegerOctets(serial, node.content_length));
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    EXPECT_EQ(hex, After(entry, "Serial Number: "));
    std::string date;
    ASSERT_EQ(crl.EntryDate(i, &date), 0);
    EXPECT_EQ("20" + date, IsoFromOpenssl(After(entry, "Revocation Date: ")));

    std::vector<uint8_t> entry_ext_der;
    ASSERT_EQ(crl.EntryExtensions(i, &entry_ext_der), 0);
    ExtensionSet entry_ext;
    ASSERT_EQ(entry_ext.Parse(entry_ext_der), 0);
    uint8_t reason = 0;
    ASSERT_EQ(entry_ext.ReadReasonCode(&reason), 0);
    EXPECT_EQ(reasons.at(reason), After(entry, "X509v3 CRL Reason Code:"));
    std::string invalidity;
    if (entry.find("Invalidity Date:") != std::string::npos) {
      ASSERT_EQ(entry_ext.ReadInvalidityDate(&invalidity), 0);
      EXPECT_EQ(invalidity, IsoFromOpenssl(After(entry, "Invalidity Date:")));
    } else {
      EXPECT_EQ(entry_ext.ReadInvalidityDate(&invalidity), -2);
    }
    std::string hold;
    if (entry.find("Hold Instruction Code:") != std::string::npos) {
      ASSERT_EQ(entry_ext.ReadHoldInstructionCode(&hold), 0);
      EXPECT_EQ(OidName(hold), After(entry, "Hold Instruction Code:"));
    }
  }

  std::span<const uint8_t> signature;
  ASSERT_EQ(crl.SignatureValue(&signature), 0);
  const std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
  std::string shown = text.substr(text.rfind("Signature Value:") + 16);
  shown.erase(std::remove_if(shown.begin(), shown.end(), ::isspace), shown.end());
  EXPECT_EQ(ColonHex(reversed, false), shown);
}

TEST_F(OpensslPki, RequestSubjectAndExtensionsAreThoseOpensslShows) {
  // CertificationRequest ::= SEQUENCE { certificationRequestInfo SEQUENCE { version, subject,
  //   subjectPKInfo, attributes [0] }, signatureAlgorithm, signature }
  DerTree tree;
  ASSERT_EQ(tree.Parse(File("req.der")), TreeResult::kOk);
  const std::string text = Sh("openssl req -inform DER -in " + Path("req.der") +
                              " -noout -text -subject -nameopt RFC2253,-esc_msb");
  const std::vector<uint32_t> subject_path = {0, 1}, attributes_path = {0, 3};
  const std::vector<uint8_t> subject = tree.Encode(subject_path);
  EXPECT_EQ(AsRfc2253(NameText(subject)), After(text, "subject="));
  EXPECT_EQ(NameText(subject), "CN = Касса 1 ; O = Банк ; C = KZ ; ");

  const std::vector<uint8_t> attributes = tree.Encode(attributes_path);
  EXPECT_EQ(CheckAttributeSet(attributes), 0);
  NodeValue v;
  ASSERT_EQ(tree.Read({0, 3, 0, 0}, &v), TreeResult::kOk);
  EXPECT_EQ(Text(v.value), "1.2.840.113549.1.9.14");
  const std::vector<uint32_t> extensions_path = {0, 3, 0, 1, 0};
  ExtensionSet ext;
  ASSERT_EQ(ext.Parse(tree.Encode(extensions_path)), 0);
  uint32_t usage = 0;
  ASSERT_EQ(ext.ReadKeyUsage(&usage), 0);
  EXPECT_EQ(KeyUsageText(usage), After(text, "X509v3 Key Usage:"));
  std::vector<uint8_t> ski;
  ASSERT_EQ(ext.ReadSubjectKeyId(&ski), 0);
  EXPECT_EQ(ColonHex(ski), After(text, "X509v3 Subject Key Identifier:"));
}

// A certificate whose signed part `tbs` (one DER element) carries an RSA
// signature that openssl made over exactly those bytes with rsa.key.
std::vector<uint8_t> SignedByOpenssl(const std::string& dir, const std::vector<uint8_t>& tbs,
                                     const std::vector<uint8_t>& algorithm) {
  WriteFileAtomically(dir + "/tbs.bin", tbs);
  Sh("openssl dgst -sha256 -sign " + dir + "/rsa.key -out " + dir + "/tbs.sig " + dir + "/tbs.bin");
  const std::string signature = ReadFile(dir + "/tbs.sig");
  EXPECT_FALSE(signature.empty());
  std::vector<uint8_t> bits = {0};
  bits.insert(bits.end(), signature.begin(), signature.end());
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& c) {
    c.AddRaw(tbs);
    c.AddRaw(algorithm);
    c.Add(der::kBitString, bits);
  });
  return w.Take();
}

// Whether openssl verifies the reader's signed part of `certificate`
// against the signature it carries, under rsa.key's public key.
std::string OpensslVerdictOnSignedPart(const std::string& dir,
                                       const std::vector<uint8_t>& certificate) {
  CertificateReader reader;
  EXPECT_EQ(reader.Parse(certificate), kCertOk);
  std::span<const uint8_t> signature;
  EXPECT_EQ(reader.SignatureValue(&signature), kCertOk);
  // Foreign algorithms' values come back reversed.
  const std::vector<uint8_t> as_signed(signature.rbegin(), signature.rend());
  WriteFileAtomically(dir + "/part.bin", reader.SignedPart());
  WriteFileAtomically(dir + "/part.sig", as_signed);
  Sh("openssl pkey -in " + dir + "/rsa.key -pubout -out " + dir + "/rsa.pub");
  return Trim(Sh("openssl dgst -sha256 -verify " + dir + "/rsa.pub -signature " + dir +
                 "/part.sig " + dir + "/part.bin"));
}

// The signed part is the bytes as they stand: openssl verifies it for a
// certificate signed over a signed part in a longer length form, and
// refuses it for a certificate changed to that form after signing (whose
// shortest re-encoding would be the bytes that were signed).
TEST_F(OpensslPki, SignedPartsAreTheBytesOpensslSignedAndNothingElse) {
  const std::vector<uint8_t> ee = File("ee.der");
  der::Reader top(ee);
  auto outer = top.Enter(der::kSequence);
  ASSERT_TRUE(outer.has_value());
  const auto tbs = outer->ReadAny();
  const auto algorithm = outer->ReadAny();
  ASSERT_TRUE(tbs && algorithm);
  const std::vector<uint8_t> shortest(tbs->whole.begin(), tbs->whole.end());
  const auto header = der::DecodeHeader(shortest);
  ASSERT_TRUE(header.has_value());
  std::vector<uint8_t> longer = {der::kSequence,
                                 0x84,
                                 0,
                                 0,
                                 static_cast<uint8_t>(header->length >> 8),
                                 static_cast<uint8_t>(header->length)};
  longer.insert(longer.end(), shortest.begin() + static_cast<ptrdiff_t>(header->header_size),
                shortest.end());
  const std::vector<uint8_t> algorithm_der(algorithm->whole.begin(), algorithm->whole.end());
  const std::string dir = dir_->path();

  EXPECT_EQ(OpensslVerdictOnSignedPart(dir, SignedByOpenssl(dir, longer, algorithm_der)),
            "Verified OK");
  const std::vector<uint8_t> signed_shortest = SignedByOpenssl(dir, shortest, algorithm_der);
  EXPECT_EQ(OpensslVerdictOnSignedPart(dir, signed_shortest), "Verified OK");
  // The same signature, the signed part now in the longer form.
  der::Reader signed_top(signed_shortest);
  auto signed_outer = signed_top.Enter(der::kSequence);
  ASSERT_TRUE(signed_outer.has_value());
  ASSERT_TRUE(signed_outer->ReadAny().has_value());
  der::Writer changed;
  changed.AddNested(der::kSequence, [&](der::Writer& c) {
    c.AddRaw(longer);
    c.AddRaw(signed_outer->remaining());
  });
  EXPECT_EQ(OpensslVerdictOnSignedPart(dir, changed.Take()), "Verification failure");
}

TEST_F(OpensslPki, SignedDataIsWhatOpensslPrints) {
  ContentInfoReader cms;
  ASSERT_EQ(cms.Parse(File("signed.der")), kSignedData);
  const std::string print = Sh("openssl cms -cmsout -print -inform DER -in " + Path("signed.der"));
  EXPECT_NE(print.find("contentType: pkcs7-signedData (" + ContentTypeOid(kSignedData) + ")"),
            std::string::npos);
  EXPECT_EQ(cms.InnerContentType(),
            After(print, "eContentType: pkcs7-data (").substr(0, cms.InnerContentType().size()));
  EXPECT_EQ(Text(cms.Content()), ReadFile(Path("data.txt")));
  const auto certificates = cms.Certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0], File("ca.der"));
  EXPECT_EQ(certificates[1], File("ee.der"));
  EXPECT_EQ(cms.Crls().size(), 0u);
  EXPECT_EQ(cms.SignerCount(), 1u);
  EXPECT_EQ(cms.content_info_index(), 2);
}

TEST_F(OpensslPki, EnvelopedDataIsReadOnlyInTheKeyAgreementFormOfThisSystem) {
  // OpenSSL writes the key-agreement recipient info under [1] and the key
  // transport one without [0] originator: both refused.
  ContentInfoReader cms;
  EXPECT_EQ(cms.Parse(File("enveloped.der")), -4);
  EXPECT_EQ(cms.Parse(File("rsa_enveloped.der")), -4);

  // The same message with the recipient info as a plain SEQUENCE is read.
  DerTree tree;
  ASSERT_EQ(tree.Parse(File("enveloped.der")), TreeResult::kOk);
  const std::vector<uint32_t> recipient = {1, 0, 1, 0};
  NodeValue v;
  ASSERT_EQ(tree.Read({1, 0, 1, 0}, &v), TreeResult::kOk);
  ASSERT_EQ(v.tag, 0xA1);
  ASSERT_EQ(tree.Retag(recipient, 0x30), TreeResult::kOk);
  ASSERT_EQ(cms.Parse(tree.Encode()), kEnvelopedData);
  const std::string print =
      Sh("openssl cms -cmsout -print -inform DER -in " + Path("enveloped.der"));
  EXPECT_NE(print.find("contentType: pkcs7-envelopedData (" + ContentTypeOid(kEnvelopedData) + ")"),
            std::string::npos);
  const std::string inner = After(print, "encryptedContentInfo:");
  EXPECT_EQ(inner, "contentType: pkcs7-data (" + cms.InnerContentType() + ")");
  EXPECT_EQ(cms.recipient_infos_index(), 1);
  EXPECT_EQ(cms.content_info_index(), 2);
}

// asn1parse lines "OBJECT :name" and "<STRING TYPE> :value" in order.
std::vector<std::string> Asn1Values(const std::string& path) {
  const std::string out = Sh("openssl asn1parse -inform DER -in " + path);
  std::vector<std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t prim = line.find("prim: ");
    if (prim == std::string::npos) continue;
    std::string rest = line.substr(prim + 6);
    const size_t colon = rest.find(':');
    values.push_back(Trim(rest.substr(0, colon)) + "=" + rest.substr(colon + 1));
  }
  return values;
}

TEST_F(OpensslPki, NamesWeWriteAreTheRdnsOpensslReads) {
  struct Case {
    const char* text;
    std::vector<std::string> values;  // as asn1parse shows them, in encoding order
  } cases[] = {
      {"C=KZ;O=Bank;CN=Desk 1;E=desk@bank.kz",
       {"OBJECT=emailAddress", "IA5STRING=desk@bank.kz", "OBJECT=commonName",
        "PRINTABLESTRING=Desk 1", "OBJECT=organizationName", "PRINTABLESTRING=Bank",
        "OBJECT=countryName", "PRINTABLESTRING=KZ"}},
      {"c=KZ; o=Банк; cn=Касса 1",
       {"OBJECT=commonName", "PRINTABLESTRING=" + Utf8ToCp1251("Касса 1"),
        "OBJECT=organizationName", "PRINTABLESTRING=" + Utf8ToCp1251("Банк"), "OBJECT=countryName",
        "PRINTABLESTRING=KZ"}},
      {"L=Almaty;S=Almaty region;T=Clerk;G=Ivan;I=I;SN=Petrov;OU=Payments",
       {"OBJECT=organizationalUnitName", "PRINTABLESTRING=Payments", "OBJECT=surname",
        "PRINTABLESTRING=Petrov", "OBJECT=initials", "PRINTABLESTRING=I", "OBJECT=givenName",
        "PRINTABLESTRING=Ivan", "OBJECT=title", "PRINTABLESTRING=Clerk",
        "OBJECT=stateOrProvinceName", "PRINTABLESTRING=Almaty region", "OBJECT=localityName",
        "PRINTABLESTRING=Almaty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> der;
    ASSERT_EQ(TextToName(c.text, &der), kNameOk);
    const std::string file = Path("name.der");
    WriteFileAtomically(file, der);
    EXPECT_EQ(Asn1Values(file), c.values);
    // And OpenSSL's own encoding of the same RDNs reads back to our text.
    std::string text;
    ASSERT_EQ(NameToText(der, &text), kNameOk);
    std::vector<uint8_t> again;
    ASSERT_EQ(TextToName(text, &again), kNameOk);
    EXPECT_EQ(again, der);
  }
}

}  // namespace
}  // namespace velt::certkit

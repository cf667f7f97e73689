// The real veltca program: the certificates, cross certificates and CRLs it
// writes read back field by field through the certificate library's
// readers, their signatures verify through libcertkit.so over the signed
// part the readers give, openssl reads their structure, and its command
// line answers mistakes with status 2 and failures with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/name.h"
#include "certkit/provider/tests/certkit_library.h"
#include "common/der/der.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/gost_engine.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Ck;

// Signature algorithm identifiers the tests expect: the first for keys of set 8, the second for
// every other set, as the key options' usage describes.
constexpr char kOwnSignature[] = "1.3.6.1.4.1.32473.1.1.2";
constexpr char kGostSignature[] = "1.3.6.1.4.1.32473.1.2.2";

// A child run's exit status and everything it wrote to standard output.
struct Result {
  int status;
  std::string out;
};

Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// A serial number as the readers hand a short INTEGER back.
Bytes ShortInteger(uint32_t value) {
  // The four bytes are copied in host order, so on a little-endian host 70000 becomes 70 11 01 00.
  // A serial too long for this form, such as 4294967296, is compared against its INTEGER content
  // bytes 01 00 00 00 00 instead.
  Bytes out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

// Gives the library's text form of a DER name, such as "C = KZ ; O = Bank ; CN = Root ; ". A
// failed conversion is recorded as a test failure and still returns what was produced.
std::string NameText(const Bytes& name) {
  std::string text;
  EXPECT_EQ(NameToText(name, &text), kNameOk);
  return text;
}

// Each test gets fresh temporary folders. The TempDir members are declared before the ScopedEnv
// members, so the folders exist when the variables are set to their paths.
class AVeltca : public ::testing::Test {
 protected:
  // The program and this test load the provider from beside themselves:
  // an empty registry, and homes of their own for the library's logs.
  AVeltca()
      : home_env_("VELT_HOME", home_.path()), registry_env_("VELT_REGISTRY", registry_.path()) {}

  // Runs the built program with the same two variables and sends its stdout to a file in dir_. A
  // run that left no file yields an empty string.
  Result Veltca(const std::vector<std::string>& args) const {
    const std::string out = dir_ / "stdout";
    ::velt::testing::ChildProcess p(
        VELTCA_PATH, args, {{"VELT_HOME", home_.path()}, {"VELT_REGISTRY", registry_.path()}}, out);
    const int status = p.ExitCode();
    return {status, ReadFileIfExists(out).value_or("")};
  }
  // Runs veltca and expects success.
  std::string Ok(const std::vector<std::string>& args) const {
    const Result r = Veltca(args);
    EXPECT_EQ(r.status, 0) << args[0];
    return r.out;
  }
  // Puts a file name under the test's own working folder.
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // The signature key blob of a container file, from the provider.
  Bytes ContainerKey(const std::string& file) const {
    Bytes container = ReadBytes(dir_ / file);
    // The container's name: SEQUENCE { ENUMERATED, PrintableString, ... }.
    der::Reader outer(container);
    // Each step records a failure but carries on with an empty name, so a malformed container
    // fails the test without crashing it.
    auto fields = outer.Enter(der::kSequence);
    EXPECT_TRUE(fields && fields->SkipIf(der::kEnumerated));
    const auto name_octets = fields ? fields->Read(der::kPrintableString) : std::nullopt;
    EXPECT_TRUE(name_octets.has_value());
    const std::string name =
        name_octets ? std::string(name_octets->begin(), name_octets->end()) : std::string();
    CertkitProv prov = 0;
    auto length = static_cast<uint32_t>(container.size());
    // The provider opens the container from its bytes in memory, under the name read above.
    EXPECT_EQ(Ck().OpenContext(&prov, name.c_str(), 25, 0, 0, container.data(), &length, nullptr),
              0);
    Bytes blob(4096);
    auto blob_length = static_cast<uint32_t>(blob.size());
    // The 4096-byte buffer is cut to the reported blob length, so the result compares byte for
    // byte with a certificate's subject key.
    EXPECT_EQ(Ck().ExportPublicKey(prov, 2, blob.data(), &blob_length), 0);
    blob.resize(blob_length);
    Ck().CloseContext(&prov);
    return blob;
  }

  // 0 when the signature of `signed_part` verifies under `issuer_key`
  // through the library, with the companion digest of `algorithm`.
  static int CheckSignature(const std::string& algorithm, Bytes signed_part,
                            std::span<const uint8_t> signature, const Bytes& issuer_key) {
    char digest[CERTKIT_OID_FIELD] = {};
    // CheckSign takes the digest OID that goes with the signature algorithm, not the signature OID
    // itself.
    EXPECT_EQ(Ck().OIDtoHashOID(algorithm.c_str(), digest, sizeof digest), 0);
    CertkitProv prov = 0;
    // A context without a container is enough here, since the issuer key is passed in as a blob.
    EXPECT_EQ(Ck().OpenContext(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
    const int r =
        Ck().CheckSign(prov, digest, signed_part.data(), static_cast<uint32_t>(signed_part.size()),
                       signature.data(), static_cast<uint32_t>(signature.size()), issuer_key.data(),
                       static_cast<uint32_t>(issuer_key.size()));
    Ck().CloseContext(&prov);
    return r;
  }

  // The provider's digest of `data` under `digest_oid`, through the library.
  static Bytes Digest(const std::string& digest_oid, const Bytes& data) {
    CertkitProv prov = 0;
    EXPECT_EQ(Ck().OpenContext(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
    // Room for 64 bytes, cut to the length the provider reports.
    Bytes digest(64);
    auto length = static_cast<uint32_t>(digest.size());
    EXPECT_EQ(Ck().GetHash(prov, digest_oid.c_str(), 0, data.data(),
                           static_cast<uint32_t>(data.size()), digest.data(), &length),
              0);
    digest.resize(length);
    Ck().CloseContext(&prov);
    return digest;
  }

  // The signature of the certificate in `file` checked under `issuer_key`:
  // as the readers give it, and over a signed part changed in one byte.
  void ExpectSignedBy(const std::string& file, const Bytes& issuer_key) {
    CertificateReader c;
    // An ASSERT in this void helper ends only the helper; the calling test goes on.
    ASSERT_EQ(c.Parse(ReadBytes(dir_ / file)), kCertOk);
    std::string algorithm;
    ASSERT_EQ(c.SignatureAlgorithm(&algorithm), kCertOk);
    std::span<const uint8_t> signature;
    ASSERT_EQ(c.SignatureValue(&signature), kCertOk);
    Bytes signed_part = c.SignedPart();
    EXPECT_EQ(CheckSignature(algorithm, signed_part, signature, issuer_key), 0) << file;
    // Flips the lowest bit of the middle byte. The unchanged signature must then give the
    // library's code 307 instead of 0.
    signed_part[signed_part.size() / 2] ^= 1;
    EXPECT_EQ(CheckSignature(algorithm, signed_part, signature, issuer_key), 307) << file;
  }

  ::velt::testing::TempDir home_;
  ::velt::testing::TempDir registry_;
  ::velt::testing::TempDir dir_;
  ::velt::testing::ScopedEnv home_env_;
  ::velt::testing::ScopedEnv registry_env_;
};

// A root, a subordinate CA, a participant and a second certificate of the
// participant's key (issue) in every pairing of
// parameter sets worth telling apart: each certificate's fields read back
// as asked, its algorithm follows its issuer's key, its authority key
// identifier is its issuer's serial, and its signature verifies under its
// issuer's key from the provider.
TEST_F(AVeltca, IssuesCertificatesWhoseFieldsAndSignaturesReadBack) {
  struct Case {
    const char* root_set;
    const char* participant_set;
    const char* root_algorithm;
    const char* participant_algorithm;
  };
  // Three pairings of parameter sets. The first two mix set 8's own scheme with the other OID in
  // both directions. The third pairs a GOST 2001 curve with a NIST curve, which both sign under
  // the same OID.
  const Case cases[] = {
      {"4", "8", kGostSignature, kOwnSignature},
      {"8", "11", kOwnSignature, kGostSignature},
      {"11", "29", kGostSignature, kGostSignature},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("root set ") + c.root_set + ", participant set " + c.participant_set);
    // The round number keeps each case's files apart in the shared folder.
    const std::string n = std::to_string(++round);
    Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-set", c.root_set,
        "--key-out", dir_ / ("root" + n + ".key"), "--cert-out", dir_ / ("root" + n + ".cer"),
        "--not-before", "20260101000000Z", "--days", "3650"});
    // No --days here, so the subordinate CA takes the CA default of 3650 days.
    Ok({"new-ca", "--ca-key", dir_ / ("root" + n + ".key"), "--ca-cert",
        dir_ / ("root" + n + ".cer"), "--subject", "C=KZ;O=Bank;CN=Sub", "--serial", "70000",
        "--key-set", c.root_set, "--path-length", "0", "--key-out", dir_ / ("sub" + n + ".key"),
        "--cert-out", dir_ / ("sub" + n + ".cer"), "--not-before", "20260102000000Z"});
    // The serial 4294967296 is 2^32, one past the largest 32-bit value, so it checks serials
    // longer than four bytes.
    const std::string summary = Ok({"new-participant",
                                    "--ca-key",
                                    dir_ / ("sub" + n + ".key"),
                                    "--ca-cert",
                                    dir_ / ("sub" + n + ".cer"),
                                    "--subject",
                                    "C=KZ;O=Bank;CN=Desk 1",
                                    "--serial",
                                    "4294967296",
                                    "--key-set",
                                    c.participant_set,
                                    "--levels-above",
                                    "2",
                                    "--key-out",
                                    dir_ / ("desk" + n + ".key"),
                                    "--cert-out",
                                    dir_ / ("desk" + n + ".cer"),
                                    "--not-before",
                                    "20260103000000Z",
                                    "--days",
                                    "10"});
    EXPECT_NE(summary.find("serial: 4294967296"), std::string::npos) << summary;
    // The desk key's second certificate is issued by the root directly. Its issuer, authority
    // serial and levels above (default 1) therefore differ from desk's.
    Ok({"issue", "--ca-key", dir_ / ("root" + n + ".key"), "--ca-cert",
        dir_ / ("root" + n + ".cer"), "--key", dir_ / ("desk" + n + ".key"), "--subject",
        "C=KZ;O=Bank;CN=Desk 1", "--serial", "12", "--cert-out", dir_ / ("again" + n + ".cer"),
        "--not-before", "20260104000000Z", "--days", "1"});

    struct Expected {
      std::string file, key;
      Bytes serial;
      std::string subject, issuer, not_before, not_after, algorithm, key_algorithm;
      Bytes authority_serial;
      bool ca;
      uint32_t levels_above;
      std::string issuer_key;
    };
    // Worked end dates: the root runs 3650 days from 20260101, which spans the leap years 2028 and
    // 2032 and ends 20351230. Sub ends 20351231, desk's 10 days end 20260113, and again's single
    // day ends 20260105. Each signature algorithm follows its issuer's set, which is always
    // root_set here; each key algorithm follows the certificate's own set.
    const Expected expected[] = {
        {"root" + n + ".cer", "root" + n + ".key", ShortInteger(1),
         "C = KZ ; O = Bank ; CN = Root ; ", "C = KZ ; O = Bank ; CN = Root ; ", "20260101000000Z",
         "20351230000000Z", c.root_algorithm, c.root_algorithm, ShortInteger(1), true, 1,
         "root" + n + ".key"},
        {"sub" + n + ".cer", "sub" + n + ".key", ShortInteger(70000),
         "C = KZ ; O = Bank ; CN = Sub ; ", "C = KZ ; O = Bank ; CN = Root ; ", "20260102000000Z",
         "20351231000000Z", c.root_algorithm, c.root_algorithm, ShortInteger(1), true, 1,
         "root" + n + ".key"},
        {"desk" + n + ".cer", "desk" + n + ".key", Bytes{0x01, 0, 0, 0, 0},
         "C = KZ ; O = Bank ; CN = Desk 1 ; ", "C = KZ ; O = Bank ; CN = Sub ; ", "20260103000000Z",
         "20260113000000Z", c.root_algorithm, c.participant_algorithm, ShortInteger(70000), false,
         2, "sub" + n + ".key"},
        {"again" + n + ".cer", "desk" + n + ".key", ShortInteger(12),
         "C = KZ ; O = Bank ; CN = Desk 1 ; ", "C = KZ ; O = Bank ; CN = Root ; ",
         "20260104000000Z", "20260105000000Z", c.root_algorithm, c.participant_algorithm,
         ShortInteger(1), false, 1, "root" + n + ".key"},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.file);
      CertificateReader reader;
      ASSERT_EQ(reader.Parse(ReadBytes(dir_ / e.file)), kCertOk);
      Bytes serial, subject, issuer, key, extensions_der;
      std::string algorithm, key_algorithm, not_before, not_after;
      int version = 0;
      ASSERT_EQ(reader.Version(&version), kCertOk);
      // The version field counts from zero, so 2 is an X.509 v3 certificate.
      EXPECT_EQ(version, 2) << "v3";
      ASSERT_EQ(reader.SerialNumber(&serial), kCertOk);
      EXPECT_EQ(serial, e.serial);
      ASSERT_EQ(reader.Subject(&subject), kCertOk);
      EXPECT_EQ(NameText(subject), e.subject);
      ASSERT_EQ(reader.Issuer(&issuer), kCertOk);
      EXPECT_EQ(NameText(issuer), e.issuer);
      ASSERT_EQ(reader.Validity(&not_before, &not_after), kCertOk);
      EXPECT_EQ(not_before, e.not_before);
      EXPECT_EQ(not_after, e.not_after);
      ASSERT_EQ(reader.SignatureAlgorithm(&algorithm), kCertOk);
      EXPECT_EQ(algorithm, e.algorithm);
      ASSERT_EQ(reader.PublicKey(&key_algorithm, &key), kCertOk);
      EXPECT_EQ(key_algorithm, e.key_algorithm);
      // The subject key must equal the provider's exported blob byte for byte.
      EXPECT_EQ(key, ContainerKey(e.key)) << "the subject key is the provider's blob";
      EXPECT_EQ(reader.LevelsAbove(), e.levels_above);

      ASSERT_EQ(reader.Extensions(&extensions_der), kCertOk);
      ExtensionSet extensions;
      ASSERT_EQ(extensions.Parse(extensions_der), 0);
      AuthorityKeyId aki;
      ASSERT_EQ(extensions.ReadAuthorityKeyId(&aki), 0);
      // The issuer is named by its certificate's serial alone, with no key identifier.
      ASSERT_TRUE(aki.serial.has_value());
      EXPECT_EQ(*aki.serial, e.authority_serial);
      EXPECT_FALSE(aki.key_id.has_value());
      bool ca = false;
      std::optional<uint32_t> path_length;
      // A CA certificate must carry a critical basicConstraints with cA set. The others must lack
      // the extension entirely, for which Find gives -2.
      if (e.ca) {
        ASSERT_EQ(extensions.ReadBasicConstraints(&ca, &path_length), 0);
        EXPECT_TRUE(ca);
        EXPECT_TRUE(extensions.Critical(extensions.Find(kOidBasicConstraints)));
      } else {
        EXPECT_EQ(extensions.Find(kOidBasicConstraints), -2);
      }
      // Checked under the issuer's key, so the self-signed root verifies under its own key.
      ExpectSignedBy(e.file, ContainerKey(e.issuer_key));
    }
  }
}

// A CRL with entries of every kind: its fields, its entries' dates,
// reasons and invalidity dates read back, and it is signed by its CA.
TEST_F(AVeltca, IssuesCrlsWhoseEntriesAndSignatureReadBack) {
  // The CA key is of set 11, so the CRL must be signed under kGostSignature.
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "9", "--key-set", "11", "--key-out",
      dir_ / "ca.key", "--cert-out", dir_ / "ca.cer"});
  Ok({"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "300", "--out",
      dir_ / "ca.crl", "--this-update", "20260201000000Z", "--next-update", "20260301000000Z",
      "--revoke", "100:keyCompromise", "--revoke", "101:4:20260115120000Z:20260110000000Z",
      "--revoke", "102::20260120000000Z"});

  CrlReader crl;
  ASSERT_EQ(crl.Parse(ReadBytes(dir_ / "ca.crl")), 0);
  std::string algorithm, this_update, next_update;
  Bytes issuer, extensions_der;
  int version = 0;
  ASSERT_EQ(crl.Version(&version), 0);
  // CRL versions also count from zero, so 1 is v2.
  EXPECT_EQ(version, 1) << "v2";
  ASSERT_EQ(crl.SignatureAlgorithm(&algorithm), 0);
  EXPECT_EQ(algorithm, kGostSignature);
  ASSERT_EQ(crl.Issuer(&issuer), 0);
  EXPECT_EQ(NameText(issuer), "C = KZ ; O = Bank ; CN = Root ; ");
  ASSERT_EQ(crl.ThisUpdate(&this_update), 0);
  ASSERT_EQ(crl.NextUpdate(&next_update), 0);
  EXPECT_EQ(this_update, "20260201000000Z");
  EXPECT_EQ(next_update, "20260301000000Z");
  ASSERT_EQ(crl.Extensions(&extensions_der), 0);
  ExtensionSet extensions;
  ASSERT_EQ(extensions.Parse(extensions_der), 0);
  uint32_t number = 0;
  // The number given with --number reads back, and the authority key identifier is the CA
  // certificate's serial 9.
  ASSERT_EQ(extensions.ReadCrlNumber(&number), 0);
  EXPECT_EQ(number, 300u);
  AuthorityKeyId aki;
  ASSERT_EQ(extensions.ReadAuthorityKeyId(&aki), 0);
  ASSERT_TRUE(aki.serial.has_value());
  EXPECT_EQ(*aki.serial, ShortInteger(9));

  struct Entry {
    uint32_t serial;
    std::string date;
    std::optional<uint8_t> reason;
    std::optional<std::string> invalidity;
  };
  // Revocation dates come back with two-digit years. Entry 100 gave no date and takes the
  // this-update time, with keyCompromise read as 1. Entry 101 gave reason 4 as a number. Entry 102
  // left the reason empty and so has no entry extensions.
  const Entry entries[] = {
      {100, "260201000000Z", 1, std::nullopt},
      {101, "260115120000Z", 4, "20260110000000Z"},
      {102, "260120000000Z", std::nullopt, std::nullopt},
  };
  ASSERT_EQ(crl.EntryCount(), std::size(entries));
  for (size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    Bytes serial;
    std::string date;
    ASSERT_EQ(crl.EntrySerial(i, &serial), 0);
    EXPECT_EQ(serial, ShortInteger(entries[i].serial));
    ASSERT_EQ(crl.EntryDate(i, &date), 0);
    EXPECT_EQ(date, entries[i].date);
    Bytes entry_der;
    if (!entries[i].reason && !entries[i].invalidity) {
      // An entry with neither reason nor invalidity date has no extensions, for which the reader
      // gives -4.
      EXPECT_EQ(crl.EntryExtensions(i, &entry_der), -4);
      continue;
    }
    ASSERT_EQ(crl.EntryExtensions(i, &entry_der), 0);
    ExtensionSet entry;
    ASSERT_EQ(entry.Parse(entry_der), 0);
    uint8_t reason = 0;
    ASSERT_EQ(entry.ReadReasonCode(&reason), 0);
    EXPECT_EQ(reason, *entries[i].reason);
    std::string invalidity;
    if (entries[i].invalidity) {
      ASSERT_EQ(entry.ReadInvalidityDate(&invalidity), 0);
      EXPECT_EQ(invalidity, *entries[i].invalidity);
    }
  }

  std::span<const uint8_t> signature;
  ASSERT_EQ(crl.SignatureValue(&signature), 0);
  Bytes signed_part = crl.SignedPart();
  const Bytes ca_key = ContainerKey("ca.key");
  EXPECT_EQ(CheckSignature(algorithm, signed_part, signature, ca_key), 0);
  // The last byte of the signed part is flipped here, where ExpectSignedBy flips the middle one.
  signed_part.back() ^= 1;
  EXPECT_EQ(CheckSignature(algorithm, signed_part, signature, ca_key), 307);
}

// A CA key change: each key is certified by the other under its own
// certificate's serial, and each cross certificate verifies under the key
// that signed it and names that key's certificate.
TEST_F(AVeltca, CrossCertifiesTheOldAndTheNewCaKey) {
  // The old and new root keys share a subject but use sets 4 and 11. Each cross certificate is
  // therefore signed by a key of a different kind from the one it certifies.
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-set", "4", "--key-out",
      dir_ / "old.key", "--cert-out", dir_ / "old.cer"});
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "2", "--key-set", "11", "--key-out",
      dir_ / "new.key", "--cert-out", dir_ / "new.cer"});
  Ok({"cross", "--old-key", dir_ / "old.key", "--old-cert", dir_ / "old.cer", "--new-key",
      dir_ / "new.key", "--new-cert", dir_ / "new.cer", "--old-by-new", dir_ / "old-by-new.cer",
      "--new-by-old", dir_ / "new-by-old.cer"});
  struct Case {
    const char* file;
    const char* key;     // the key it certifies
    const char* signer;  // the key that signed it
    uint32_t serial;     // its own: the certified key's
    uint32_t authority;  // the signer's certificate's
  };
  // A cross certificate keeps the certified key's own serial and names the signer's serial as its
  // authority. old-by-new is serial 1 with authority 2, and new-by-old the reverse.
  const Case cases[] = {
      {"old-by-new.cer", "old.key", "new.key", 1, 2},
      {"new-by-old.cer", "new.key", "old.key", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CertificateReader reader;
    ASSERT_EQ(reader.Parse(ReadBytes(dir_ / c.file)), kCertOk);
    Bytes serial, key, extensions_der;
    std::string key_algorithm;
    ASSERT_EQ(reader.SerialNumber(&serial), kCertOk);
    EXPECT_EQ(serial, ShortInteger(c.serial));
    ASSERT_EQ(reader.PublicKey(&key_algorithm, &key), kCertOk);
    EXPECT_EQ(key, ContainerKey(c.key));
    ASSERT_EQ(reader.Extensions(&extensions_der), kCertOk);
    ExtensionSet extensions;
    ASSERT_EQ(extensions.Parse(extensions_der), 0);
    AuthorityKeyId aki;
    ASSERT_EQ(extensions.ReadAuthorityKeyId(&aki), 0);
    EXPECT_EQ(aki.serial, ShortInteger(c.authority));
    bool ca = false;
    std::optional<uint32_t> path_length;
    ASSERT_EQ(extensions.ReadBasicConstraints(&ca, &path_length), 0);
    EXPECT_TRUE(ca);
    ExpectSignedBy(c.file, ContainerKey(c.signer));
  }
}

// openssl reads what veltca writes: the DER structure, and the certificate
// and CRL fields it knows (the system's keys it cannot decode, and says so).
TEST_F(AVeltca, WritesFilesOpensslReads) {
  // The CA uses the default set 4 with path length 1, and the participant uses set 8 with 3 levels
  // above. openssl's text therefore shows both algorithm OIDs, the path length and issuerAltName.
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "5", "--key-out", dir_ / "ca.key",
      "--cert-out", dir_ / "ca.cer", "--path-length", "1"});
  Ok({"new-participant", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--subject",
      "C=KZ;O=Bank;CN=Desk 1", "--serial", "6", "--key-set", "8", "--levels-above", "3",
      "--key-out", dir_ / "desk.key", "--cert-out", dir_ / "desk.cer"});
  Ok({"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "7", "--out",
      dir_ / "ca.crl", "--revoke", "6:keyCompromise"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  // The expected strings are substrings in openssl's own style: names with CN first, and serial 6
  // in the CRL as "06".
  const Case cases[] = {
      {{"asn1parse", "-inform", "DER", "-in", dir_ / "desk.cer"},
       {"1.3.6.1.4.1.32473.1.1.2", "X509v3 Authority Key Identifier", "BIT STRING"}},
      {{"asn1parse", "-inform", "DER", "-in", dir_ / "ca.crl"}, {"X509v3 CRL Number"}},
      {{"x509", "-inform", "DER", "-in", dir_ / "ca.cer", "-noout", "-text"},
       {"Serial Number: 5", "Issuer: CN = Root, O = Bank, C = KZ", "serial:05",
        "CA:TRUE, pathlen:1", "Signature Algorithm: 1.3.6.1.4.1.32473.1.2.2"}},
      {{"x509", "-inform", "DER", "-in", dir_ / "desk.cer", "-noout", "-text"},
       {"Subject: CN = Desk 1, O = Bank, C = KZ", "Public Key Algorithm: 1.3.6.1.4.1.32473.1.1.2",
        "X509v3 Issuer Alternative Name"}},
      {{"crl", "-inform", "DER", "-in", dir_ / "ca.crl", "-noout", "-text"},
       {"Serial Number: 06", "Key Compromise", "X509v3 CRL Number", "serial:05"}},
  };
  for (const Case& c : cases) {
    // In every case args[0] is the openssl subcommand and args[4] the input file.
    SCOPED_TRACE(c.args[0] + " " + c.args[4]);
    const std::string out = dir_ / "openssl.out";
    ::velt::testing::ChildProcess p("/usr/bin/openssl", c.args, {}, out);
    // openssl must exit 0 even for the system's keys, which it cannot decode.
    EXPECT_EQ(p.ExitCode(), 0);
    const std::string text = ReadFile(out);
    for (const std::string& s : c.shown)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// Certificates and a CRL of set 11 (the CryptoPro-A curve) keys: OpenSSL's
// gost engine, given the issuer's public key from its blob and the digest of
// the signed part the readers give, verifies the signature value the readers
// give; and refuses it for a signed part changed in one byte. The digest is
// the provider's (GOST R 34.11-94 over its own substitution table, which
// OpenSSL's gost94 does not use), the curve arithmetic OpenSSL's own.
TEST_F(AVeltca, SignsWhatOpensslsGostEngineVerifiesOnTheCryptoProACurve) {
  ::velt::testing::GostEngine engine;
  // Without the engine the test stops here and checks nothing else.
  ASSERT_TRUE(engine.ready()) << "OpenSSL's gost engine (libengine-gost-openssl) did not load";
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-set", "11", "--key-out",
      dir_ / "ca.key", "--cert-out", dir_ / "ca.cer"});
  Ok({"new-participant", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--subject",
      "C=KZ;O=Bank;CN=Desk 1", "--serial", "2", "--key-set", "11", "--key-out", dir_ / "desk.key",
      "--cert-out", dir_ / "desk.cer"});
  Ok({"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "1", "--out",
      dir_ / "ca.crl", "--revoke", "2:superseded"});
  const Bytes ca_key = ContainerKey("ca.key");
  struct Signed {
    const char* file;
    Bytes signed_part;
    Bytes signature;
  };
  std::vector<Signed> items;
  // Collects the signed part and signature of both certificates and the CRL. The CA key signed all
  // three, so that one key verifies each.
  for (const char* file : {"ca.cer", "desk.cer"}) {
    CertificateReader c;
    ASSERT_EQ(c.Parse(ReadBytes(dir_ / file)), kCertOk);
    std::span<const uint8_t> value;
    ASSERT_EQ(c.SignatureValue(&value), kCertOk);
    items.push_back({file, c.SignedPart(), Bytes(value.begin(), value.end())});
  }
  CrlReader crl;
  ASSERT_EQ(crl.Parse(ReadBytes(dir_ / "ca.crl")), 0);
  std::span<const uint8_t> value;
  ASSERT_EQ(crl.SignatureValue(&value), 0);
  items.push_back({"ca.crl", crl.SignedPart(), Bytes(value.begin(), value.end())});

  for (Signed& item : items) {
    SCOPED_TRACE(item.file);
    // The provider computes the digest and the engine is given only that digest, so the engine
    // checks just the curve signature over it.
    const std::string digest_oid = "1.3.6.1.4.1.32473.1.2.1";
    EXPECT_TRUE(engine.Verifies(ca_key, Digest(digest_oid, item.signed_part), item.signature));
    // Flips bit 0x40 of the byte a third of the way in. The digest then changes and verification
    // must fail.
    item.signed_part[item.signed_part.size() / 3] ^= 0x40;
    EXPECT_FALSE(engine.Verifies(ca_key, Digest(digest_oid, item.signed_part), item.signature));
  }
}

// Mistakes in the command line give status 2, failures status 1, and
// neither leaves a file behind.
TEST_F(AVeltca, AnswersMistakesWithStatusTwoAndFailuresWithStatusOne) {
  // Key pairs for the failure cases: the CA, an unrelated second root whose key belongs to no
  // ca.cer, and a participant whose certificate is no CA's.
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-out", dir_ / "ca.key",
      "--cert-out", dir_ / "ca.cer"});
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Other", "--serial", "2", "--key-out",
      dir_ / "other.key", "--cert-out", dir_ / "other.cer"});
  Ok({"new-participant", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--subject",
      "C=KZ;O=Bank;CN=Desk", "--serial", "3", "--key-out", dir_ / "desk.key", "--cert-out",
      dir_ / "desk.cer"});
  const std::string out = dir_ / "out.der";
  // A new-participant command without its CA options; each case appends what it needs.
  const std::vector<std::string> participant = {"new-participant", "--subject",  "CN=x",
                                                "--serial",        "4",          "--key-out",
                                                dir_ / "x.key",    "--cert-out", out};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 cases are refused as usage mistakes in options, names, times, sets or reasons. Status
  // 1 cases fail only once files are read or the key is matched to the certificate.
  const Case cases[] = {
      {"no command", {}, 2},
      {"an unknown command", {"sign"}, 2},
      {"an unknown option", {"crl", "--colour"}, 2},
      {"a missing option", with(participant, {"--ca-key", dir_ / "ca.key"}), 2},
      {"a serial of 0",
       {"new-ca", "--subject", "CN=x", "--serial", "0", "--key-out", dir_ / "x.key", "--cert-out",
        out},
       2},
      {"an unknown parameter set",
       with(participant,
            {"--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--key-set", "9"}),
       2},
      {"a name with an unknown key",
       {"new-ca", "--subject", "XX=1", "--serial", "1", "--key-out", dir_ / "x.key", "--cert-out",
        out},
       2},
      {"a container name a PrintableString cannot hold",
       {"new-ca", "--subject", "CN=x", "--serial", "1", "--container", "a;b", "--key-out",
        dir_ / "x.key", "--cert-out", out},
       2},
      {"a time that is no date",
       {"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "1", "--out",
        out, "--this-update", "20260230000000Z"},
       2},
      {"an unknown reason",
       {"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "1", "--out",
        out, "--revoke", "5:lost"},
       2},
      {"a CA key that is not the certificate's",
       with(participant, {"--ca-key", dir_ / "other.key", "--ca-cert", dir_ / "ca.cer"}), 1},
      {"a CA certificate that is no CA's",
       with(participant, {"--ca-key", dir_ / "desk.key", "--ca-cert", dir_ / "desk.cer"}), 1},
      {"a missing key file",
       with(participant, {"--ca-key", dir_ / "none.key", "--ca-cert", dir_ / "ca.cer"}), 1},
      {"a key file that is no container",
       with(participant, {"--ca-key", dir_ / "ca.cer", "--ca-cert", dir_ / "ca.cer"}), 1},
      {"a key file that exists",
       {"new-ca", "--subject", "CN=x", "--serial", "1", "--key-out", dir_ / "ca.key", "--cert-out",
        out},
       1},
  };
  // Kept to show that the "a key file that exists" case leaves ca.key as it was.
  const Bytes ca_key = ReadBytes(dir_ / "ca.key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Veltca(c.args).status, c.status);
    // Each case would write to out and x.key, so neither file may exist after any failed run.
    EXPECT_FALSE(FileExists(out));
    EXPECT_FALSE(FileExists(dir_ / "x.key"));
  }
  EXPECT_EQ(ReadBytes(dir_ / "ca.key"), ca_key) << "an existing key file is left as it was";
  // Every command's --help exits 0 and prints its usage on stdout with no other option given.
  for (const char* command : {"new-ca", "new-participant", "issue", "cross", "crl", "key-folder"}) {
    const Result help = Veltca({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find(std::string("usage: veltca ") + command), std::string::npos);
  }
}

// key-folder makes private folders, copies the key container byte for byte, and refuses to run
// again over a folder that has one.
TEST_F(AVeltca, MakesPrivateKeyFoldersAndNeverReplacesTheirKey) {
  Ok({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-out", dir_ / "ca.key",
      "--cert-out", dir_ / "ca.cer"});
  // The participant's container is named YVS94425, matching the stem of the default container file
  // name.
  Ok({"new-participant", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--subject",
      "C=KZ;O=Bank;CN=Desk", "--serial", "3", "--key-out", dir_ / "desk.key", "--cert-out",
      dir_ / "desk.cer", "--container", "YVS94425"});
  Ok({"crl", "--ca-key", dir_ / "ca.key", "--ca-cert", dir_ / "ca.cer", "--number", "1", "--out",
      dir_ / "ca.crl"});
  const std::string keys = dir_ / "keys";
  const std::vector<std::string> folder = {"key-folder",      "--out",           keys,
                                           "--key",           dir_ / "desk.key", "--cert",
                                           dir_ / "desk.cer", "--root",          dir_ / "ca.cer",
                                           "--crl",           dir_ / "ca.crl"};
  Ok(folder);
  struct stat st {};
  // The empty entry checks the key folder itself. ARCH is checked too, although no store is opened
  // in it.
  for (const char* sub : {"", "/ROOT", "/CA", "/MY", "/LOCAL", "/ARCH"}) {
    ASSERT_EQ(::stat((keys + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  ASSERT_EQ(::stat((keys + "/YVS94425.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadBytes(keys + "/YVS94425.bin"), ReadBytes(dir_ / "desk.key"));

  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
  };
  // "two keys" fails in parsing because --key may be given only once. "the same folder again"
  // passes every usage check and fails with status 1 on the existing container. The last two use a
  // fresh folder but lack a required list.
  const Case cases[] = {
      {"two keys", with(folder, {"--key", dir_ / "ca.key"}), 2},
      {"the same folder again", folder, 1},
      {"a container file name with a path", with(folder, {"--container-file", "../x.bin"}), 2},
      {"a container file name that is no .bin", with(folder, {"--container-file", "x.key"}), 2},
      {"no trust anchor",
       {"key-folder", "--out", dir_ / "k2", "--key", dir_ / "desk.key", "--cert",
        dir_ / "desk.cer"},
       2},
      {"no own certificate",
       {"key-folder", "--out", dir_ / "k2", "--key", dir_ / "desk.key", "--root", dir_ / "ca.cer"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Veltca(c.args).status, c.status);
  }
  // After every failed run the container still holds desk's key, and "../x.bin" created nothing
  // beside the folder.
  EXPECT_EQ(ReadBytes(keys + "/YVS94425.bin"), ReadBytes(dir_ / "desk.key"))
      << "the key of a folder is never replaced";
  EXPECT_FALSE(FileExists(dir_ / "x.bin"));
}

}  // namespace
}  // namespace velt::certkit

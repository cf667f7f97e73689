// The inspection and single-check exports of libcertkit.so on a PKI that
// veltca makes at test time (a root, a CA under it, participants, CRLs)
// and on certificates the openssl command makes with policies and
// alternative names: what the exports read equals what openssl reads from
// the same files, every check says no where it must, and no output is
// written past its field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "certkit/validation/tests/validation_library.h"
#include "common/der/der.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Api;

// Reads a whole file through ReadFile and copies its characters into a byte vector, one byte per
// char.
Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// Runs a program with its standard output in a file; the output, or the
// test fails on a non-zero status.
std::string RunProgram(const std::string& dir, const std::string& program,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
  // Every program run in the same directory shares this one run.out path.
  const std::string out = dir + "/run.out";
  ::velt::testing::ChildProcess p(program, args, env, out);
  // args[0] goes into the failure message, so args must not be empty; a non-zero status is
  // recorded as a non-fatal failure and the test goes on.
  EXPECT_EQ(p.ExitCode(std::chrono::seconds(60)), 0) << program << " " << args[0];
  // When the program left no output file the result is an empty string, and later Field calls then
  // give empty values.
  return ReadFileIfExists(out).value_or("");
}

// The value of "key=value" on a line of openssl's output.
std::string Field(const std::string& output, const std::string& key) {
  // Searches the whole output for the first occurrence of key followed by '=', not only at the
  // start of a line.
  const size_t at = output.find(key + "=");
  // An absent key gives an empty string, which the comparisons then fail against.
  if (at == std::string::npos) return {};
  const size_t end = output.find('\n', at);
  // The value runs from after the '=' to the next newline. For 'serial=64\n' and key 'serial' it
  // starts at at + 7 and stops before the newline. On a last line without a newline, end is npos,
  // the unsigned difference is huge, and substr takes the rest of the output.
  return output.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// openssl's RFC 2253 "C=KZ,O=Bank,CN=Desk 1" in the library's spelling.
std::string LibraryName(const std::string& openssl_name) {
  // Every comma becomes a semicolon and a space: 'C=KZ,O=Bank,CN=Desk 1' gives 'C=KZ; O=Bank;
  // CN=Desk 1'.
  return std::regex_replace(openssl_name, std::regex(","), "; ");
}

// openssl's ISO 8601 "2026-12-13 20:00:00Z" as a time text.
std::string TimeText(const std::string& iso) {
  std::string text;
  for (char c : iso) {
    // Dashes, spaces and colons are dropped, and digits and Z are kept in order: '2026-12-13
    // 20:00:00Z' gives '20261213200000Z'.
    if ((c >= '0' && c <= '9') || c == 'Z') text += c;
  }
  return text;
}

// Reads a serial of exactly four bytes as a uint32_t in host byte order by memcpy; any other size
// fails the test and gives 0.
uint32_t ShortSerial(const Bytes& serial) {
  uint32_t value = 0;
  EXPECT_EQ(serial.size(), 4u);
  if (serial.size() == 4) std::memcpy(&value, serial.data(), 4);
  return value;
}

// The PKI of the suite, made once: root (serial 1) > ca (2, path length 0)
// > desk (100) and desk2 (101); a CRL of the CA revoking 100 for key
// compromise with an invalidity date, and a later one revoking 101 too.
class Pki {
 public:
  // Members are built in declaration order, so home_ and registry_ exist before the two ScopedEnv
  // members point VELT_HOME and VELT_REGISTRY at them. Each veltca call below needs the keys and
  // certificates made by the calls before it: root before CA, and CA before participants and CRLs.
  Pki() : home_env_("VELT_HOME", home_.path()), registry_env_("VELT_REGISTRY", registry_.path()) {
    Veltca({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-out",
            At("root.key"), "--cert-out", At("root.cer"), "--key-set", "11"});
    Veltca({"new-ca", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--subject",
            "C=KZ;O=Bank;CN=Issuing CA", "--serial", "2", "--key-out", At("ca.key"), "--cert-out",
            At("ca.cer"), "--path-length", "0", "--key-set", "11"});
    // desk gets serial 100 and desk2 gets 101, both signed by the CA, with file names built from
    // the name: desk.key, desk.cer and so on.
    for (const auto& [name, serial] : {std::pair{"desk", "100"}, {"desk2", "101"}}) {
      Veltca({"new-participant", "--ca-key", At("ca.key"), "--ca-cert", At("ca.cer"), "--subject",
              std::string("C=KZ;O=Bank;CN=") + name, "--serial", serial, "--key-out",
              At(std::string(name) + ".key"), "--cert-out", At(std::string(name) + ".cer"),
              "--key-set", "11"});
    }
    // The first CRL, number 7, revokes only 100. Its revoke spec carries the reason and two dates,
    // which ReportsRevocationReasonsAndDates expects back as revocation date 20251220000000Z and
    // invalidity date 20251201000000Z.
    Veltca({"crl", "--ca-key", At("ca.key"), "--ca-cert", At("ca.cer"), "--number", "7", "--out",
            At("first.crl"), "--this-update", "20260101000000Z", "--next-update", "20260201000000Z",
            "--revoke", "100:keyCompromise:20251220000000Z:20251201000000Z"});
    // The second CRL, number 8, has a later thisUpdate and lists 100 and 101 without dates; the
    // tests expect desk2's revocation date to equal this CRL's thisUpdate.
    Veltca({"crl", "--ca-key", At("ca.key"), "--ca-cert", At("ca.cer"), "--number", "8", "--out",
            At("second.crl"), "--this-update", "20260115000000Z", "--next-update",
            "20260215000000Z", "--revoke", "100:keyCompromise", "--revoke", "101:superseded"});
    // The one provider context and one store opened here serve every test of the suite through
    // store(); the signature checks take their provider from that store.
    EXPECT_EQ(Api().CSPOpenContext(&prov_, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Api().CrtOpenStore(3, prov_, 1, 0, 0, &store_), 0);
  }
  // Closes in the reverse order of opening: the store before the provider context it was opened
  // on.
  ~Pki() {
    Api().CrtCloseStore(&store_);
    Api().CSPCloseContext(&prov_);
  }

  // Every file of the PKI lives in dir_; At gives a file's full path, and Der reads it as raw
  // bytes.
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  Bytes Der(const std::string& name) const { return ReadBytes(At(name)); }
  CertkitStore store() const { return store_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Runs veltca with its output in dir_, and also passes the two directories explicitly in its
  // environment.
  void Veltca(const std::vector<std::string>& args) const {
    RunProgram(dir_.path(), VELTCA_PATH, args,
               {{"VELT_HOME", home_.path()}, {"VELT_REGISTRY", registry_.path()}});
  }

  ::velt::testing::TempDir home_;
  ::velt::testing::TempDir registry_;
  ::velt::testing::TempDir dir_;
  ::velt::testing::ScopedEnv home_env_;
  ::velt::testing::ScopedEnv registry_env_;
  CertkitProv prov_ = 0;
  CertkitStore store_ = nullptr;
};

class AnInspection : public ::testing::Test {
 protected:
  // The PKI is built once for the whole suite because every veltca and openssl run is a child
  // process. All tests share its files and store; the test that writes policy.cnf and policy.cer
  // into dir() leaves the veltca files as they are.
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // pki() and store() are valid only between SetUpTestSuite and TearDownTestSuite, while pki_ is
  // set.
  static const Pki& pki() { return *pki_; }
  static CertkitStore store() { return pki_->store(); }

  // Runs openssl from a fixed path, with its run.out in the PKI directory; a non-zero status fails
  // the test.
  static std::string Openssl(const std::vector<std::string>& args) {
    return RunProgram(pki_->dir(), "/usr/bin/openssl", args);
  }

  static Pki* pki_;
};

Pki* AnInspection::pki_ = nullptr;

TEST_F(AnInspection, ReadsCertificatesAsOpensslDoes) {
  for (const char* file : {"root.cer", "ca.cer", "desk.cer"}) {
    SCOPED_TRACE(file);
    const Bytes der = pki().Der(file);
    // The exports take the length as a uint32_t.
    const auto length = static_cast<uint32_t>(der.size());
    const std::string openssl = Openssl({"x509", "-inform", "DER", "-in", pki().At(file), "-noout",
                                         "-nameopt", "RFC2253", "-subject", "-issuer", "-serial",
                                         "-startdate", "-enddate", "-dateopt", "iso_8601"});

    // Both buffers are CERTKIT_NAME_FIELD bytes, the size NameInfo writes into, and they are
    // reused for the issuer below.
    char common_name[CERTKIT_NAME_FIELD], name[CERTKIT_NAME_FIELD];
    ASSERT_EQ(Api().GetCertSubjectInfo(store(), der.data(), length, common_name, name), 0);
    EXPECT_EQ(name, LibraryName(Field(openssl, "subject")));
    // All three subjects share C=KZ and O=Bank, so the full name must be that prefix followed by
    // the common name the same call returned.
    EXPECT_EQ(std::string("C=KZ; O=Bank; CN=") + common_name, name);
    ASSERT_EQ(Api().GetCertIssuerInfo(store(), der.data(), length, common_name, name), 0);
    EXPECT_EQ(name, LibraryName(Field(openssl, "issuer")));

    char from[CERTKIT_TIME_FIELD], to[CERTKIT_TIME_FIELD];
    ASSERT_EQ(Api().GetCertValidInfo(store(), der.data(), length, from, to), 0);
    EXPECT_EQ(from, TimeText(Field(openssl, "notBefore")));
    EXPECT_EQ(to, TimeText(Field(openssl, "notAfter")));

    // The serial buffer starts at the field size. serial_length passes that capacity in and comes
    // back as the number of bytes written, and the vector is then cut to it.
    Bytes serial(CERTKIT_SERIAL_FIELD);
    auto serial_length = static_cast<uint32_t>(serial.size());
    ASSERT_EQ(
        Api().GetCertSubjectNumber(store(), der.data(), length, serial.data(), &serial_length), 0);
    serial.resize(serial_length);
    // openssl prints the serial in hex, so it is parsed in base 16; for desk it is the 100 given
    // to veltca.
    EXPECT_EQ(ShortSerial(serial), std::stoul(Field(openssl, "serial"), nullptr, 16));
  }
}

TEST_F(AnInspection, ReadsCrlsAsOpensslDoes) {
  const Bytes crl = pki().Der("second.crl");
  const auto length = static_cast<uint32_t>(crl.size());
  const std::string openssl =
      Openssl({"crl", "-inform", "DER", "-in", pki().At("second.crl"), "-noout", "-nameopt",
               "RFC2253", "-issuer", "-crlnumber", "-text"});

  char name[CERTKIT_NAME_FIELD];
  // The CRL issuer comes back as the full name only, spelled the same way as certificate names.
  ASSERT_EQ(Api().GetCRLIssuerInfo(store(), crl.data(), length, name), 0);
  EXPECT_EQ(name, LibraryName(Field(openssl, "issuer")));
  uint32_t number = 0;
  ASSERT_EQ(Api().GetCRLnumber(store(), crl.data(), length, &number), 0);
  // openssl prints the CRL number in hex too; second.crl was made with number 8.
  EXPECT_EQ(number, std::stoul(Field(openssl, "crlNumber"), nullptr, 16));
  char this_update[CERTKIT_TIME_FIELD], next_update[CERTKIT_TIME_FIELD];
  ASSERT_EQ(Api().GetCRLUpDates(store(), crl.data(), length, this_update, next_update), 0);
  // The update times come back exactly as they were given to veltca, in the four-digit-year text.
  EXPECT_STREQ(this_update, "20260115000000Z");
  EXPECT_STREQ(next_update, "20260215000000Z");

  // Every serial openssl lists, in order.
  std::vector<uint32_t> listed;
  // openssl's -text output shows each revoked serial after 'Serial Number: ' in uppercase hex, so
  // 100 appears as 64 and 101 as 65.
  const std::regex serial_line("Serial Number: ([0-9A-F]+)");
  for (std::sregex_iterator it(openssl.begin(), openssl.end(), serial_line), end; it != end; ++it) {
    listed.push_back(static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
  }
  // The slot comparison at the end relies on this order, so the listed serials are checked first
  // as 100 then 101.
  ASSERT_EQ(listed, (std::vector<uint32_t>{100, 101}));
  // count is the number of slots the caller offers; the buffers below have room for two entries.
  uint32_t count = 1;
  char dates[2 * CERTKIT_TIME_FIELD];
  uint8_t serials[2 * CERTKIT_SERIAL_FIELD];
  uint32_t serial_lengths[2] = {};
  // One slot for two entries: refused whole, the number needed given back.
  EXPECT_EQ(Api().GetSerialNumberFromCRL(store(), crl.data(), length, &count, dates, serials,
                                         serial_lengths),
            347);
  // The refusal still reports how many entries there are, so the caller can retry with that many
  // slots, as the next call does with count now 2.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(Api().GetSerialNumberFromCRL(store(), crl.data(), length, &count, dates, serials,
                                         serial_lengths),
            0);
  // Slot i holds serial_lengths[i] bytes starting at i times CERTKIT_SERIAL_FIELD, and the slots
  // come in the CRL's order.
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(ShortSerial(Bytes(serials + i * CERTKIT_SERIAL_FIELD,
                                serials + i * CERTKIT_SERIAL_FIELD + serial_lengths[i])),
              listed[i]);
  }
}

// Each check on the PKI, with the code it must give.
TEST_F(AnInspection, ChecksSayNoWhereTheyMust) {
  // The cases use the PKI's own files plus two copies that each differ in one byte.
  const Bytes root = pki().Der("root.cer"), ca = pki().Der("ca.cer"), desk = pki().Der("desk.cer");
  // One letter of the subject's name changed: still a certificate, no
  // longer the one signed.
  Bytes forged = desk;
  const std::string desk_name = "desk";
  // Flipping bit 0x20 of the first 'desk' bytes turns 'd' into 'D'. No DER length changes, so the
  // certificate still parses while its signed bytes differ.
  auto at = std::search(forged.begin(), forged.end(), desk_name.begin(), desk_name.end());
  ASSERT_NE(at, forged.end());
  *at ^= 0x20;
  const Bytes first_crl = pki().Der("first.crl");
  Bytes forged_crl = first_crl;
  const std::string bank = "Bank";
  // The same flip turns the 'B' of the first 'Bank' into 'b', so the CRL still parses but no
  // longer matches its signature.
  at = std::search(forged_crl.begin(), forged_crl.end(), bank.begin(), bank.end());
  ASSERT_NE(at, forged_crl.end());
  *at ^= 0x20;
  // n gives a byte vector's size as the uint32_t length the exports take.
  auto n = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  // Every call runs while the array is initialized, before any result is compared. Each case pairs
  // a call's result with the code it must give, and the loop below reports mismatches by their
  // description.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"desk issued by the CA",
       Api().CrtVerifySubjectCertificate(store(), desk.data(), n(desk), ca.data(), n(ca)), 0},
      {"desk not issued by the root",
       Api().CrtVerifySubjectCertificate(store(), desk.data(), n(desk), root.data(), n(root)), 374},
      {"desk signed by the CA",
       Api().CrptVerifyCertificateSignature(store(), desk.data(), n(desk), ca.data(), n(ca)), 0},
      {"CA signed by the root",
       Api().CrptVerifyCertificateSignature(store(), ca.data(), n(ca), root.data(), n(root)), 0},
      {"a changed byte breaks the signature",
       Api().CrptVerifyCertificateSignature(store(), forged.data(), n(forged), ca.data(), n(ca)),
       340},
      {"CRL signed by the CA",
       Api().CrptVerifyCRLSignature(store(), first_crl.data(), n(first_crl), ca.data(), n(ca)), 0},
      {"CRL not by the root",
       Api().CrptVerifyCRLSignature(store(), first_crl.data(), n(first_crl), root.data(), n(root)),
       374},
      {"a changed CRL",
       Api().CrptVerifyCRLSignature(store(), forged_crl.data(), n(forged_crl), ca.data(), n(ca)),
       341},
      {"root signs itself", Api().CrptVerifyRootSignature(store(), root.data(), n(root)), 0},
      {"the CA does not sign itself", Api().CrptVerifyRootSignature(store(), ca.data(), n(ca)),
       325},
      {"root is a root", Api().CrtVerifyIsRoot(store(), root.data(), n(root)), 0},
      {"the CA is no root", Api().CrtVerifyIsRoot(store(), ca.data(), n(ca)), 374},
      {"the CA is a CA", Api().CrtVerifyIsCA(store(), ca.data(), n(ca), nullptr), 0},
      {"desk is no CA", Api().CrtVerifyIsCA(store(), desk.data(), n(desk), nullptr), 374},
      {"desk revoked by the first CRL",
       Api().CrtVerifyCRLRevocation(store(), desk.data(), n(desk), first_crl.data(), n(first_crl)),
       327},
      {"the CA not revoked",
       Api().CrtVerifyCRLRevocation(store(), ca.data(), n(ca), first_crl.data(), n(first_crl)), 0},
      {"no store", Api().CrtVerifyIsRoot(nullptr, root.data(), n(root)), 320},
      {"not a certificate", Api().CrtVerifyIsRoot(store(), first_crl.data(), n(first_crl)), 347},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // path_length starts at 5, so reading 0 afterwards proves the export wrote the CA's constraint,
  // which was made with --path-length 0.
  int path_length = 5;
  EXPECT_EQ(Api().CrtVerifyIsCA(store(), ca.data(), n(ca), &path_length), 0);
  EXPECT_EQ(path_length, 0);
}

// A signature is checked in the order this system writes it, and only so:
// the same signature with its bytes reversed does not verify.
TEST_F(AnInspection, RefusesASignatureInTheOtherByteOrder) {
  const Bytes ca = pki().Der("ca.cer");
  Bytes desk = pki().Der("desk.cer");
  // signatureValue BIT STRING: the last 64 bytes of the certificate.
  std::reverse(desk.end() - 64, desk.end());
  // Reversing the bytes in place keeps every tag and length, so the certificate still parses and
  // only the signature content differs; the check must fail with the same 340 as a changed byte.
  EXPECT_EQ(
      Api().CrptVerifyCertificateSignature(store(), desk.data(), static_cast<uint32_t>(desk.size()),
                                           ca.data(), static_cast<uint32_t>(ca.size())),
      340);
}

TEST_F(AnInspection, ReportsRevocationReasonsAndDates) {
  const Bytes first = pki().Der("first.crl"), second = pki().Der("second.crl");
  auto n = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  // The expected reason codes 1 and 4 belong to the keyCompromise and superseded given to veltca;
  // crl refers to first or second, which outlive the loop.
  struct Case {
    const char* certificate;
    const Bytes& crl;
    uint32_t reason;
    const char* date;        // "" when not listed
    const char* invalidity;  // "" when not given
  } cases[] = {
      {"desk.cer", first, 1, "20251220000000Z", "20251201000000Z"},
      {"desk2.cer", first, 0, "", ""},
      {"desk2.cer", second, 4, "20260115000000Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    const Bytes der = pki().Der(c.certificate);
    // reason starts at 99 and both date fields at 'x', so each expectation shows the export wrote
    // them. This includes the 0 and empty texts for a certificate the CRL does not list.
    uint32_t reason = 99;
    char date[CERTKIT_TIME_FIELD] = "x", invalidity[CERTKIT_TIME_FIELD] = "x";
    ASSERT_EQ(Api().CrtGetRevocationReason(store(), der.data(), n(der), c.crl.data(), n(c.crl),
                                           &reason, date, invalidity),
              0);
    EXPECT_EQ(reason, c.reason);
    EXPECT_STREQ(date, c.date);
    EXPECT_STREQ(invalidity, c.invalidity);
  }
  // order is 1 when the first argument is kept as the newer: second.crl has the later thisUpdate
  // and the higher number, 8 against 7.
  int order = 0;
  EXPECT_EQ(Api().CrtCompareCRL(store(), second.data(), n(second), first.data(), n(first), &order),
            0);
  EXPECT_EQ(order, 1);
  EXPECT_EQ(Api().CrtCompareCRL(store(), first.data(), n(first), second.data(), n(second), &order),
            0);
  EXPECT_EQ(order, -1);
  EXPECT_EQ(Api().CrtCompareCRL(store(), first.data(), n(first), first.data(), n(first), &order),
            0);
  EXPECT_EQ(order, 1);  // equal updates and numbers: the first stays
}

TEST_F(AnInspection, ComparesValidityAsMoments) {
  const Bytes desk = pki().Der("desk.cer"), crl = pki().Der("first.crl");
  const auto length = static_cast<uint32_t>(desk.size());
  char from[CERTKIT_TIME_FIELD], to[CERTKIT_TIME_FIELD];
  ASSERT_EQ(Api().GetCertValidInfo(store(), desk.data(), length, from, to), 0);
  // after starts as a copy of notAfter, and SetTimePlusHour then moves it one hour forward in
  // place, leaving to unchanged.
  char after[CERTKIT_TIME_FIELD];
  std::strcpy(after, to);
  ASSERT_EQ(Api().SetTimePlusHour(after, 1), 0);
  // Both ends of the validity period count as valid (0). An hour past notAfter and a moment before
  // notBefore give 326, and texts that are not a full time text give 301.
  struct Case {
    const char* time;
    int expected;
  } cases[] = {
      {from, 0}, {to, 0}, {after, 326}, {"19991231235959Z", 326}, {"2026", 301}, {"", 301},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Api().CrtVerifyTimeValidity(store(), c.time, desk.data(), length), c.expected)
        << c.time;
  }
  const auto crl_length = static_cast<uint32_t>(crl.size());
  // first.crl holds from thisUpdate 20260101000000Z to nextUpdate 20260201000000Z; a moment inside
  // the range and nextUpdate itself both pass.
  EXPECT_EQ(Api().CRLVerifyTimeValidity(store(), "20260115000000Z", crl.data(), crl_length), 0);
  EXPECT_EQ(Api().CRLVerifyTimeValidity(store(), "20260201000000Z", crl.data(), crl_length), 0);
  // One second past nextUpdate and one second before thisUpdate both give 329.
  EXPECT_EQ(Api().CRLVerifyTimeValidity(store(), "20260201000001Z", crl.data(), crl_length), 329);
  EXPECT_EQ(Api().CRLVerifyTimeValidity(store(), "20251231235959Z", crl.data(), crl_length), 329);
}

// A CRL without nextUpdate does not say until when it holds: it is never
// current (RFC 5280 5.1.2.5 obliges issuers to give the field).
TEST_F(AnInspection, NeverCallsACrlWithoutNextUpdateCurrent) {
  // CertificateList { tbsCertList { v2, signature, issuer, thisUpdate },
  //   signatureAlgorithm, signatureValue }: the CA's CRL with nextUpdate,
  // entries and extensions left out (the signature is not looked at).
  const Bytes ca_crl = pki().Der("first.crl");
  // issuer receives the complete issuer Name element, tag and length included, taken from
  // first.crl so that the hand-made CRL names the CA.
  Bytes issuer;
  {
    // Steps into CertificateList and then tbsCertList, skips the version INTEGER and the signature
    // AlgorithmIdentifier SEQUENCE, and reads the issuer SEQUENCE's content.
    der::Reader outer(ca_crl);
    auto list = outer.Enter(der::kSequence);
    auto tbs = list->Enter(der::kSequence);
    ASSERT_TRUE(tbs->SkipIf(der::kInteger));
    ASSERT_TRUE(tbs->SkipIf(der::kSequence));
    const auto name = tbs->Read(der::kSequence);
    ASSERT_TRUE(name.has_value());
    // Read gives only the content, so wrapping it in a new SEQUENCE rebuilds the whole element for
    // AddRaw.
    der::Writer n;
    n.Add(der::kSequence, *name);
    issuer = n.Take();
  }
  // Nothing follows thisUpdate inside tbsCertList, so nextUpdate, the entries and the extensions
  // are all absent from the encoding.
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& list) {
    auto algorithm = [](der::Writer& a) {
      a.AddNested(der::kSequence, [](der::Writer& s) { s.AddOid("1.3.6.1.4.1.32473.1.2.2"); });
    };
    list.AddNested(der::kSequence, [&](der::Writer& tbs) {
      // The value 1 encodes version v2.
      tbs.AddUnsigned(1);
      algorithm(tbs);
      tbs.AddRaw(issuer);
      // Under RFC 5280 the two-digit UTCTime year 26 means 2026, which is why the library gives
      // back 20260101000000Z.
      const std::string this_update = "260101000000Z";
      tbs.Add(der::kUtcTime, Bytes(this_update.begin(), this_update.end()));
    });
    algorithm(list);
    // The leading 0x00 of the BIT STRING is its count of unused bits.
    list.Add(der::kBitString, Bytes{0x00, 0x01, 0x02});
  });
  const Bytes crl = w.Take();
  const auto length = static_cast<uint32_t>(crl.size());
  // next_update starts as 'x', so the expected empty text shows the export wrote an empty field
  // for the absent nextUpdate.
  char this_update[CERTKIT_TIME_FIELD], next_update[CERTKIT_TIME_FIELD] = "x";
  ASSERT_EQ(Api().GetCRLUpDates(store(), crl.data(), length, this_update, next_update), 0);
  EXPECT_STREQ(this_update, "20260101000000Z");
  EXPECT_STREQ(next_update, "");
  // A day after thisUpdate, a moment a CRL with nextUpdate could pass, still gives 329.
  EXPECT_EQ(Api().CRLVerifyTimeValidity(store(), "20260102000000Z", crl.data(), length), 329);
}

// Policies and other names of a certificate openssl makes: each policy with
// its own qualifiers, every output within the field the caller gives, other
// names whose value would not fit its 260-byte slot left out rather than
// written past it.
TEST_F(AnInspection, ReadsPoliciesAndOtherNamesWithinTheirFields) {
  // At 300 bytes the value is longer than its slot, so this other name must be left out.
  const std::string long_value(300, 'v');
  const std::string config = pki().At("policy.cnf");
  {
    // The config makes a self-signed certificate with two policies: 1.2.3.4.5 without qualifiers,
    // and 1.2.3.4.6 with a CPS and a user notice from the pol and notice sections. It also has
    // three otherName entries, the middle one carrying long_value.
    std::ofstream f(config);
    f << "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n"
         "[dn]\nC=KZ\nO=Bank\nCN=Policy Holder\n"
         "[ext]\ncertificatePolicies=ia5org,1.2.3.4.5,@pol\n"
         "subjectAltName=otherName:1.2.643.100.3;UTF8:12345678901,"
         "otherName:1.2.3.9;UTF8:"
      << long_value
      << ",otherName:1.3.6.1.4.1.311.20.2.3;UTF8:desk@bank.kz\n"
         "[pol]\npolicyIdentifier=1.2.3.4.6\nCPS.1=http://cps.example/one\n"
         "userNotice.1=@notice\n"
         "[notice]\nexplicitText=\"Only for tests\"\norganization=\"Bank\"\nnoticeNumbers=1,2\n";
  }
  // openssl makes a new P-256 key and writes the certificate in DER; it stands outside the veltca
  // PKI and is only inspected.
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", pki().At("policy.key"), "-out", pki().At("policy.cer"), "-outform", "DER",
           "-days", "10", "-config", config});
  const Bytes der = pki().Der("policy.cer");
  const auto length = static_cast<uint32_t>(der.size());

  // Each of the four arrays has two slots of kField bytes, with slot i starting at i times kField.
  constexpr uint32_t kField = 64;
  char oids[2 * kField], cps[2 * kField], organizations[2 * kField], texts[2 * kField];
  uint32_t count = 2;
  ASSERT_EQ(Api().GetCertIssuerPolicy(store(), der.data(), length, &count, oids, cps, organizations,
                                      texts, kField),
            0);
  // count comes back as the number of policies found.
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(oids, "1.2.3.4.5");
  // The first policy has no qualifiers, so its CPS slot holds an empty text; its notice slots are
  // not checked.
  EXPECT_STREQ(cps, "");
  EXPECT_STREQ(oids + kField, "1.2.3.4.6");
  EXPECT_STREQ(cps + kField, "http://cps.example/one");
  EXPECT_STREQ(organizations + kField, "Bank");
  EXPECT_STREQ(texts + kField, "Only for tests");
  // One slot for two policies, and fields too small for the CPS text.
  count = 1;
  EXPECT_EQ(Api().GetCertIssuerPolicy(store(), der.data(), length, &count, oids, cps, nullptr,
                                      nullptr, kField),
            347);
  // As with CRL entries, the refusal reports the two slots needed and writes nothing, because the
  // capacity check comes before any slot is written.
  EXPECT_EQ(count, 2u);
  // Two 16-byte slots filled with 'x': the second policy's 22-character CPS address needs 23 bytes
  // with its NUL and does not fit.
  char small[2 * 16];
  std::memset(small, 'x', sizeof small);
  count = 2;
  // oids is null and is skipped. The first policy's empty CPS fits into small; the second is
  // refused before any byte of its slot is written.
  EXPECT_EQ(Api().GetCertIssuerPolicy(store(), der.data(), length, &count, nullptr, small, nullptr,
                                      nullptr, 16),
            347);
  EXPECT_EQ(std::string(small + 16, 16), std::string(16, 'x'));  // nothing past the field

  // names offers eight slots and on success comes back as the number written.
  uint32_t names = 8;
  char kinds[8 * CERTKIT_ALT_KIND_FIELD];
  char values[8 * CERTKIT_ALT_NAME_FIELD];
  ASSERT_EQ(Api().GetCertAltName(store(), der.data(), length, &names, kinds, values), 0);
  // Only two of the three other names are returned: the long one is skipped and not counted.
  ASSERT_EQ(names, 2u);
  EXPECT_STREQ(kinds, "1.2.643.100.3");
  EXPECT_STREQ(values, "12345678901");
  // The third name lands in the second slot, because a skipped name takes no slot.
  EXPECT_STREQ(kinds + CERTKIT_ALT_KIND_FIELD, "1.3.6.1.4.1.311.20.2.3");
  EXPECT_STREQ(values + CERTKIT_ALT_NAME_FIELD, "desk@bank.kz");

  // The CRL's alternative name into the caller's capacity.
  const Bytes crl = pki().Der("first.crl");
  // name starts as 'abc' with 4 bytes of room, so the empty text expected afterwards shows the
  // export wrote its NUL.
  char name[4] = "abc";
  EXPECT_EQ(Api().GetCRLalterName(store(), crl.data(), static_cast<uint32_t>(crl.size()), name,
                                  sizeof name),
            0);
  EXPECT_STREQ(name, "");  // veltca's CRLs name no alternative issuer
}

}  // namespace
}  // namespace velt::certkit

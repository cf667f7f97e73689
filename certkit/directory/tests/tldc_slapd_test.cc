// The directory client against OpenLDAP's slapd (a test-only reference),
// started here in a temporary folder with the store's schema: over TCP
// (TSOCK), in
// the client's LDAP-server form, the store's operations give the answers
// the file-backed directory gives, and entries the file-backed directory
// wrote, loaded into slapd with ldapadd, read back the same.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "certkit/carriers/tsock.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/mem_carrier.h"
#include "certkit/directory/server_form.h"
#include "certkit/directory/tests/store_ldif.h"
#include "certkit/directory/tldc.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/slapd_runner.h"
#include "testing/temp_dir.h"

namespace velt::certkit::ldap {
namespace {

using velt::testing::SlapdRunner;

// slapd's code for a delete of an entry with children (RFC 4511 4.8); the
// file-backed directory answers aliasProblem.
constexpr int kNotAllowedOnNonLeaf = 66;

std::vector<uint8_t> EqualityFilter(const std::string& type, const std::string& value) {
  der::Writer w;
  w.AddNested(kFilterEquality, [&](der::Writer& f) {
    f.Add(der::kOctetString, Bytes(type));
    f.Add(der::kOctetString, Bytes(value));
  });
  return w.Take();
}

std::vector<uint8_t> InitialFilter(const std::string& type, const std::string& initial) {
  der::Writer w;
  w.AddNested(kFilterSubstrings, [&](der::Writer& f) {
    f.Add(der::kOctetString, Bytes(type));
    f.AddNested(der::kSequence, [&](der::Writer& s) { s.Add(0x80, Bytes(initial)); });
  });
  return w.Take();
}

// and { greaterOrEqual, not { present } }
std::vector<uint8_t> AtLeastWithout(const std::string& type, const std::string& value,
                                    const std::string& absent) {
  der::Writer w;
  w.AddNested(kFilterAnd, [&](der::Writer& a) {
    a.AddNested(kFilterGreaterOrEqual, [&](der::Writer& f) {
      f.Add(der::kOctetString, Bytes(type));
      f.Add(der::kOctetString, Bytes(value));
    });
    a.AddNested(kFilterNot, [&](der::Writer& n) { n.Add(kFilterPresent, Bytes(absent)); });
  });
  return w.Take();
}

// A DER certificate made by openssl (slapd checks the syntax of
// userCertificate values); empty when openssl is missing.
std::string MakeCertificate(const velt::testing::TempDir& dir, const std::string& cn) {
  velt::testing::ChildProcess openssl(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir / "key.pem", "-subj", "/C=KZ/O=Bank/CN=" + cn, "-days", "30", "-outform", "DER", "-out",
       dir / "cert.der"},
      {}, dir / "openssl.out");
  if (openssl.ExitCode(std::chrono::seconds(30)) != 0) return {};
  return ReadFile(dir / "cert.der");
}

class TheClientAgainstSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SlapdRunner::Available()) GTEST_SKIP() << "slapd is not installed";
    slapd_ = std::make_unique<SlapdRunner>();
    certificate_ = MakeCertificate(dir_, "Desk 1");
    ASSERT_FALSE(certificate_.empty()) << "openssl could not make a certificate";
  }

  // A client of slapd over TCP in the LDAP-server form, bound as the root.
  std::unique_ptr<TLDC> SlapdClient() {
    auto client = std::make_unique<TLDC>(std::make_unique<carriers::TSOCK>());
    client->set_server_form({slapd_->options().suffix});
    EXPECT_EQ(client->cBind("127.0.0.1", slapd_->port_text(), slapd_->options().root_dn,
                            slapd_->options().password),
              kSuccess);
    return client;
  }

  // A client of the file-backed directory in this process.
  std::unique_ptr<TLDC> FileClient() {
    auto client = std::make_unique<TLDC>(std::make_unique<TMEM>());
    EXPECT_EQ(client->cBind(dir_ / "store", "certs", "", ""), kSuccess);
    return client;
  }

  // The store's first steps: the root with its owner, a country, two
  // organisations, two subjects, one with a certificate group.
  void AddTree(TLDC& c) {
    ASSERT_EQ(c.cAdd("", {{"owner", {"C=KZ;O=Bank;CN=Desk 1"}}}), kSuccess);
    ASSERT_EQ(c.cAdd("C=KZ;", {}), kSuccess);
    ASSERT_EQ(c.cAdd("C=KZ;O=Bank;", {{"trustName", {"bank"}}, {"hostLDAP", {"127.0.0.1"}}}),
              kSuccess);
    ASSERT_EQ(c.cAdd("C=KZ;O=Shop;", {}), kSuccess);
    ASSERT_EQ(c.cAdd("C=KZ;O=Bank;CN=Desk 1;", {{"userCertificate", {certificate_}},
                                                {"serialNumber", {std::string("\x00\x8F\xFF", 3)}},
                                                {"validityFrom", {"20261201000000Z"}},
                                                {"validityTo", {"20270101000000Z"}},
                                                {"keyOID", {"1.2.840.10045.2.1"}}}),
              kSuccess);
    ASSERT_EQ(c.cAdd("C=KZ;O=Bank;CN=Desk 2;", {{"validityTo", {"20250101000000Z"}}}), kSuccess);
  }

  // The answer of a search as text: the result, then each entry's name and
  // the values of `attributes` in order.
  std::string Answer(TLDC& c, const std::string& base, Scope scope,
                     const std::vector<uint8_t>& filter,
                     const std::vector<std::string>& attributes) {
    std::string out;
    const int start = c.cSearchStart(base, scope, filter, attributes);
    if (start != kSuccess) return "start " + std::to_string(start);
    std::vector<Attribute> lists;
    for (const auto& a : attributes) lists.push_back({a, {}});
    std::vector<std::string> entries;
    int rc;
    std::string name;
    while ((rc = c.cSearchNext(lists, &name)) == kEntryFollows) {
      std::string e = name;
      for (const auto& a : lists) {
        e += " " + a.type + "=";
        for (const auto& v : a.values) e += "[" + v + "]";
      }
      entries.push_back(e);
    }
    // The file-backed directory answers in file name order, slapd in its
    // own; the store does not rely on either.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) out += e + "\n";
    return out + "result " + std::to_string(rc);
  }

  // Every search the store makes, with its answer.
  std::vector<std::string> Searches(TLDC& c) {
    const std::vector<std::string> group = {"validityTo", "serialNumber", "cn"};
    return {
        Answer(c, "", Scope::kBase, {}, {"owner"}),
        Answer(c, "C=KZ;O=Bank;CN=Desk 1", Scope::kBase, {}, {"serialNumber", "keyOID"}),
        Answer(c, "C=KZ", Scope::kOneLevel, {}, {"cn"}),
        Answer(c, "C=KZ", Scope::kSubtree, {}, {"cn"}),
        Answer(c, "C = KZ ; O = Bank", Scope::kSubtree, {}, group),
        Answer(c, "C=KZ", Scope::kSubtree,
               EqualityFilter("serialNumber", std::string("\x00\x8F\xFF", 3)), {"cn"}),
        Answer(c, "", Scope::kSubtree, InitialFilter("cn", "Desk"), {"cn"}),
        Answer(c, "C=KZ", Scope::kSubtree, AtLeastWithout("validityTo", "2026", "userCertificate"),
               group),
        Answer(c, "C=KZ;O=Shop", Scope::kOneLevel, {}, {"cn"}),
        Answer(c, "C=DE", Scope::kSubtree, {}, {"cn"}),
        Answer(c, "C=KZ;OU=Dept", Scope::kBase, {}, {"cn"}),
    };
  }

  velt::testing::TempDir dir_;
  std::unique_ptr<SlapdRunner> slapd_;
  std::string certificate_;
};

TEST_F(TheClientAgainstSlapd, BindsWithTheRootNameAndPasswordOnly) {
  EXPECT_EQ(SlapdClient()->cUnBind(), kSuccess);
  TLDC wrong(std::make_unique<carriers::TSOCK>());
  wrong.set_server_form({slapd_->options().suffix});
  EXPECT_EQ(wrong.cBind("127.0.0.1", slapd_->port_text(), slapd_->options().root_dn, "wrong"),
            kInvalidCredentials);
  // Without the form the bind is the file-backed directory's: the empty
  // name with "<user>:<password>", which slapd refuses.
  TLDC plain(std::make_unique<carriers::TSOCK>());
  EXPECT_EQ(plain.cBind("127.0.0.1", slapd_->port_text(), slapd_->options().root_dn,
                        slapd_->options().password),
            kInvalidCredentials);
}

TEST_F(TheClientAgainstSlapd, AnswersTheStoresSearchesAsTheFileBackedDirectory) {
  auto slapd = SlapdClient();
  auto files = FileClient();
  AddTree(*slapd);
  AddTree(*files);
  const auto from_slapd = Searches(*slapd);
  const auto from_files = Searches(*files);
  ASSERT_EQ(from_slapd.size(), from_files.size());
  for (size_t i = 0; i < from_slapd.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(from_slapd[i], from_files[i]);
  }
  // A few answers spelled out, so that both cannot be wrong alike.
  EXPECT_EQ(from_slapd[2], "C=KZ;O=Bank cn=[Bank]\nC=KZ;O=Shop cn=[Shop]\nresult 0");
  EXPECT_EQ(from_slapd[5], "C=KZ;O=Bank;CN=Desk 1 cn=[Desk 1]\nresult 0");
  EXPECT_EQ(from_slapd[8], "result 0");
  EXPECT_EQ(from_slapd[9], "result 32");
  EXPECT_EQ(from_slapd[10], "result 34");
}

TEST_F(TheClientAgainstSlapd, ReadsModifiesAndDeletesAsTheFileBackedDirectory) {
  for (const bool on_slapd : {true, false}) {
    SCOPED_TRACE(on_slapd ? "slapd" : "files");
    auto c = on_slapd ? SlapdClient() : FileClient();
    AddTree(*c);
    std::vector<Attribute> read = {
        {"userCertificate", {}}, {"serialNumber", {}}, {"timeCreate", {}}, {"cn", {}}};
    ASSERT_EQ(c->cRead("C=KZ;O=Bank;CN=Desk 1", read), kSuccess);
    EXPECT_EQ(read[0].values, std::vector<std::string>{certificate_});
    EXPECT_EQ(read[1].values, std::vector<std::string>{std::string("\x00\x8F\xFF", 3)});
    ASSERT_EQ(read[2].values.size(), 1u);
    EXPECT_EQ(read[2].values[0].size(), 15u);  // yyyymmddhhnnssZ
    EXPECT_EQ(read[3].values, std::vector<std::string>{"Desk 1"});
    EXPECT_EQ(c->cRead("C=KZ;O=Bank;CN=Nobody", read), kNoEntry);

    // The five attributes of a certificate group in one modification.
    EXPECT_EQ(c->cModify("C=KZ;O=Bank;CN=Desk 1",
                         {{Change::kDelete, {"userCertificate", {certificate_}}},
                          {Change::kDelete, {"serialNumber", {std::string("\x00\x8F\xFF", 3)}}},
                          {Change::kAdd, {"revokeReason", {"1"}}},
                          {Change::kReplace, {"owner", {"C=KZ;O=Shop;CN=Till"}}}}),
              kSuccess);
    std::vector<Attribute> after = {
        {"userCertificate", {}}, {"serialNumber", {}}, {"revokeReason", {}}, {"owner", {}}};
    ASSERT_EQ(c->cRead("C=KZ;O=Bank;CN=Desk 1", after), kSuccess);
    EXPECT_TRUE(after[0].values.empty());
    EXPECT_TRUE(after[1].values.empty());
    EXPECT_EQ(after[2].values, std::vector<std::string>{"1"});
    EXPECT_EQ(after[3].values, std::vector<std::string>{"C=KZ;O=Shop;CN=Till"});

    EXPECT_EQ(c->cAdd("C=KZ;O=Bank", {}), kEntryAlreadyExists);
    EXPECT_EQ(c->cAdd("C=KZ;OU=Dept", {}), kInvalidDnSyntax);
    EXPECT_EQ(c->cDel("C=KZ;O=Bank;CN=Desk 2"), kSuccess);
    EXPECT_EQ(c->cDel("C=KZ;O=Bank;CN=Desk 2"), kNoSuchObject);
    std::vector<Attribute> cn = {{"cn", {}}};
    EXPECT_EQ(c->cRead_filter("C=KZ;O=Bank", Scope::kOneLevel, {}, cn), kSuccess);
    EXPECT_EQ(cn[0].values, std::vector<std::string>{"Desk 1"});
    // An entry with children stays; the codes differ (FORMAT.md).
    const int with_children = c->cDel("C=KZ;O=Bank");
    EXPECT_EQ(with_children, on_slapd ? kNotAllowedOnNonLeaf : kAliasProblem);
    EXPECT_EQ(c->cRead("C=KZ;O=Bank", cn), kSuccess);
    EXPECT_EQ(c->cUnBind(), kSuccess);
  }
}

TEST_F(TheClientAgainstSlapd, ReadsBackWhatTheFileBackedDirectoryWroteAndLdapaddLoaded) {
  auto files = FileClient();
  AddTree(*files);
  ASSERT_EQ(files->cModify("C=KZ;O=Shop",
                           {{Change::kAdd, {"reqvestCMC0", {std::string("\x30\x00\x01", 3)}}},
                            {Change::kAdd, {"reqvestTransaction", {"t-1"}}}}),
            kSuccess);
  const std::string ldif = dir_ / "store.ldif";
  std::ofstream(ldif) << StoreLdif(dir_ / "store", "certs", {slapd_->options().suffix});
  ASSERT_EQ(slapd_->LdapAdd(ldif), 0) << ReadFile(slapd_->folder() + "/ldapadd.out");

  auto slapd = SlapdClient();
  const auto from_slapd = Searches(*slapd);
  const auto from_files = Searches(*files);
  for (size_t i = 0; i < from_slapd.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(from_slapd[i], from_files[i]);
  }
  // Whole entries, times included, as the files hold them.
  for (const std::string name : {"", "C=KZ", "C=KZ;O=Shop", "C=KZ;O=Bank;CN=Desk 1"}) {
    SCOPED_TRACE(name);
    std::vector<Attribute> a = {
        {"timeCreate", {}},  {"timeModify", {}},         {"owner", {}},
        {"reqvestCMC0", {}}, {"reqvestTransaction", {}}, {"userCertificate", {}},
        {"serialNumber", {}}};
    std::vector<Attribute> b = a;
    ASSERT_EQ(slapd->cRead(name, a), kSuccess);
    ASSERT_EQ(files->cRead(name, b), kSuccess);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace velt::certkit::ldap

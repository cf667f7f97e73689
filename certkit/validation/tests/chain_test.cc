// Certificate chains over two stores kept by the in-process directory: a
// CA store (the first) and a ROOT store (the second), filled with what
// veltca makes. Every "yes" of the table is earned: each "no" case breaks
// one thing the chain rests on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "certkit/validation/tests/validation_library.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Api;

constexpr char kRoot[] = "C=KZ;O=Bank;CN=Root";
constexpr char kCa[] = "C=KZ;O=Bank;CN=Issuing CA";

class AChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World; }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // The PKI, its two stores, and the time of the checks.
  struct World {
    // home and registry are declared before home_env and registry_env, so their paths exist when
    // these initializers point VELT_HOME and VELT_REGISTRY at them for this process.
    World() : home_env("VELT_HOME", home.path()), registry_env("VELT_REGISTRY", registry.path()) {
      // A self-signed root with serial 1. The CA under it gets path length 0, so it may certify
      // participants but no further CA, which the "sub" case relies on.
      Veltca({"new-ca", "--subject", kRoot, "--serial", "1", "--key-out", At("root.key"),
              "--cert-out", At("root.cer"), "--key-set", "11", "--days", "3650"});
      Veltca({"new-ca", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--subject", kCa,
              "--serial", "2", "--key-out", At("ca.key"), "--cert-out", At("ca.cer"),
              "--path-length", "0", "--key-set", "11", "--days", "1000"});
      // Serial 101 is the one ca.crl and ca2.crl revoke. "later" starts in 2030, so it is not yet
      // valid at now and expects 398.
      Participant("desk", "100", "ca");
      Participant("revoked", "101", "ca");
      Participant("later", "102", "ca", {"--not-before", "20300101000000Z"});
      // A CA under the CA whose path length constraint allows none.
      Veltca({"new-ca", "--ca-key", At("ca.key"), "--ca-cert", At("ca.cer"), "--subject",
              "C=KZ;O=Bank;CN=Sub CA", "--serial", "3", "--key-out", At("sub-ca.key"), "--cert-out",
              At("sub-ca.cer"), "--key-set", "11", "--levels-above", "2"});
      // Passes --levels-above 3 itself, so Participant adds no default; sub's chain has sub-ca
      // between it and the CA.
      Participant("sub", "103", "sub-ca", {"--levels-above", "3"});
      Veltca({"new-ca", "--subject", "C=KZ;O=Bank;CN=Stranger", "--serial", "9", "--key-out",
              At("stranger.key"), "--cert-out", At("stranger.cer"), "--key-set", "11"});
      // ca.crl revokes serial 101 with reason keyCompromise; root.crl revokes nothing. Both go
      // into ca_store.
      Veltca({"crl", "--ca-key", At("ca.key"), "--ca-cert", At("ca.cer"), "--number", "1", "--out",
              At("ca.crl"), "--days", "10", "--revoke", "101:keyCompromise"});
      Veltca({"crl", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--number", "1",
              "--out", At("root.crl"), "--days", "10"});
      // The CA's key changes: a new CA certificate under the root, the two
      // keys certified by each other, and the CA's next CRL signed by the
      // new key.
      Veltca({"new-ca", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--subject", kCa,
              "--serial", "4", "--key-out", At("ca2.key"), "--cert-out", At("ca2.cer"),
              "--path-length", "0", "--key-set", "11", "--days", "1000"});
      // Of the two cross certificates, only new-by-old is stored, in changed_store;
      // uncrossed_store has no link to the new key, and misled_store has ca2.cer instead.
      Veltca({"cross", "--old-key", At("ca.key"), "--old-cert", At("ca.cer"), "--new-key",
              At("ca2.key"), "--new-cert", At("ca2.cer"), "--old-by-new", At("old-by-new.cer"),
              "--new-by-old", At("new-by-old.cer")});
      // The CRL signed by the new key, numbered 2, with the same revocation. The changed,
      // uncrossed and misled stores hold it in place of ca.crl.
      Veltca({"crl", "--ca-key", At("ca2.key"), "--ca-cert", At("ca2.cer"), "--number", "2",
              "--out", At("ca2.crl"), "--days", "10", "--revoke", "101:keyCompromise"});
      // An older PKI whose CA certificate ended years ago: a participant it
      // certified while it was valid is still valid; one certified after
      // its end is not.
      Veltca({"new-ca", "--subject", "C=KZ;O=Old;CN=Root", "--serial", "11", "--key-out",
              At("old-root.key"), "--cert-out", At("old-root.cer"), "--key-set", "11",
              "--not-before", "20200101000000Z", "--days", "7300"});
      // The old CA is valid from 2021-01-01 for 365 days. old-desk starts 2021-06-01, inside that
      // span, and late-desk starts 2023-01-01, after it; the old root's 7300 days from 2020 cover
      // both.
      Veltca({"new-ca", "--ca-key", At("old-root.key"), "--ca-cert", At("old-root.cer"),
              "--subject", "C=KZ;O=Old;CN=CA", "--serial", "12", "--key-out", At("old-ca.key"),
              "--cert-out", At("old-ca.cer"), "--key-set", "11", "--not-before", "20210101000000Z",
              "--days", "365"});
      // Serials 13 and 14 are chosen by file name; both participants get the same 7300 days and
      // --levels-above 2.
      for (const auto& [file, from] :
           {std::pair{"old-desk", "20210601000000Z"}, {"late-desk", "20230101000000Z"}}) {
        Veltca({"new-participant",
                "--ca-key",
                At("old-ca.key"),
                "--ca-cert",
                At("old-ca.cer"),
                "--subject",
                std::string("C=KZ;O=Old;CN=") + file,
                "--serial",
                std::string(file) == "old-desk" ? "13" : "14",
                "--key-out",
                At(std::string(file) + ".key"),
                "--cert-out",
                At(std::string(file) + ".cer"),
                "--key-set",
                "11",
                "--not-before",
                from,
                "--days",
                "7300",
                "--levels-above",
                "2"});
      }
      Veltca({"crl", "--ca-key", At("old-ca.key"), "--ca-cert", At("old-ca.cer"), "--number", "5",
              "--out", At("old-ca.crl"), "--days", "10"});
      Veltca({"crl", "--ca-key", At("old-root.key"), "--ca-cert", At("old-root.cer"), "--number",
              "5", "--out", At("old-root.crl"), "--days", "10"});
      // The provider context must be open before any store, since OpenStore passes prov to
      // CrtOpenStore.
      EXPECT_EQ(Api().CSPOpenContext(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
      // Each store gets its own folder "<name>-store" under dir. empty_store is never filled and
      // stands for a missing CA or root.
      ca_store = OpenStore("ca");
      root_store = OpenStore("root");
      empty_store = OpenStore("empty");
      bare_store = OpenStore("bare");
      changed_store = OpenStore("changed");
      uncrossed_store = OpenStore("uncrossed");
      misled_store = OpenStore("misled");
      old_store = OpenStore("old");
      old_roots = OpenStore("old-roots");
      const Bytes root = Der("root.cer"), ca = Der("ca.cer");
      EXPECT_EQ(Api().AddCACertificate(ca_store, kCa, ca.data(), Size(ca)), 0);
      // bare_store holds the CA certificate and no CRL, which the case expecting 344 relies on.
      EXPECT_EQ(Api().AddCACertificate(bare_store, kCa, ca.data(), Size(ca)), 0);
      const Bytes sub_ca = Der("sub-ca.cer");
      EXPECT_EQ(
          Api().AddCACertificate(ca_store, "C=KZ;O=Bank;CN=Sub CA", sub_ca.data(), Size(sub_ca)),
          0);
      // The root goes only into root_store, which Check passes as the second store.
      EXPECT_EQ(Api().AddCACertificate(root_store, kRoot, root.data(), Size(root)), 0);
      const Bytes ca_crl = Der("ca.crl"), root_crl = Der("root.crl");
      EXPECT_EQ(Api().AddCRL(ca_store, kCa, ca_crl.data(), Size(ca_crl)), 0);
      EXPECT_EQ(Api().AddCRL(ca_store, kRoot, root_crl.data(), Size(root_crl)), 0);
      const Bytes new_by_old = Der("new-by-old.cer"), ca2_crl = Der("ca2.crl");
      // These three stores share the old CA certificate and the new key's CRL. They differ only in
      // what ties that key to the CA: changed expects 0, uncrossed 341 and misled 374.
      for (CertkitStore s : {changed_store, uncrossed_store, misled_store}) {
        EXPECT_EQ(Api().AddCACertificate(s, kCa, ca.data(), Size(ca)), 0);
        EXPECT_EQ(Api().AddCRL(s, kCa, ca2_crl.data(), Size(ca2_crl)), 0);
        EXPECT_EQ(Api().AddCRL(s, kRoot, root_crl.data(), Size(root_crl)), 0);
      }
      EXPECT_EQ(Api().AddCANewOld(changed_store, kCa, new_by_old.data(), Size(new_by_old)), 0);
      // The new CA certificate itself, issued by the root, not by the key
      // the participant's chain trusts.
      const Bytes ca2 = Der("ca2.cer");
      EXPECT_EQ(Api().AddCACertificate(misled_store, kCa, ca2.data(), Size(ca2)), 0);
      const Bytes old_ca = Der("old-ca.cer"), old_root = Der("old-root.cer");
      const Bytes old_ca_crl = Der("old-ca.crl"), old_root_crl = Der("old-root.crl");
      EXPECT_EQ(Api().AddCACertificate(old_store, "C=KZ;O=Old;CN=CA", old_ca.data(), Size(old_ca)),
                0);
      EXPECT_EQ(Api().AddCRL(old_store, "C=KZ;O=Old;CN=CA", old_ca_crl.data(), Size(old_ca_crl)),
                0);
      EXPECT_EQ(
          Api().AddCRL(old_store, "C=KZ;O=Old;CN=Root", old_root_crl.data(), Size(old_root_crl)),
          0);
      EXPECT_EQ(
          Api().AddCACertificate(old_roots, "C=KZ;O=Old;CN=Root", old_root.data(), Size(old_root)),
          0);
      // now is taken once, after all certificates exist, so every case checks against the same
      // time.
      char time[CERTKIT_TIME_FIELD];
      EXPECT_EQ(Api().GetTimePlusHour(time, 1), 0);
      now = time;
    }
    // Stores are closed before the provider context they were opened with.
    ~World() {
      for (CertkitStore* s : {&ca_store, &root_store, &empty_store, &bare_store, &changed_store,
                              &uncrossed_store, &misled_store, &old_store, &old_roots})
        Api().CrtCloseStore(s);
      Api().CSPCloseContext(&prov);
    }

    static uint32_t Size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }
    std::string At(const std::string& name) const { return dir.path() + "/" + name; }
    Bytes Der(const std::string& name) const {
      const std::string s = ReadFile(At(name));
      return Bytes(s.begin(), s.end());
    }
    // The same VELT_HOME and VELT_REGISTRY are passed to the child explicitly. A failed run
    // records a test failure tagged with the subcommand but does not stop setup.
    void Veltca(const std::vector<std::string>& args) const {
      ::velt::testing::ChildProcess p(
          VELTCA_PATH, args, {{"VELT_HOME", home.path()}, {"VELT_REGISTRY", registry.path()}},
          dir.path() + "/out");
      EXPECT_EQ(p.ExitCode(std::chrono::seconds(60)), 0) << args[0];
    }
    // A participant of `issuer`, three levels under the root's trust: the
    // levels-above number sends the climb through the CA store.
    void Participant(const std::string& name, const std::string& serial, const std::string& issuer,
                     std::vector<std::string> extra = {}) const {
      std::vector<std::string> args = {"new-participant",
                                       "--ca-key",
                                       At(issuer + ".key"),
                                       "--ca-cert",
                                       At(issuer + ".cer"),
                                       "--subject",
                                       "C=KZ;O=Bank;CN=" + name,
                                       "--serial",
                                       serial,
                                       "--key-out",
                                       At(name + ".key"),
                                       "--cert-out",
                                       At(name + ".cer"),
                                       "--key-set",
                                       "11"};
      // The default --levels-above 2 is added only when the caller gave none, so "sub" keeps its
      // 3.
      if (std::find(extra.begin(), extra.end(), "--levels-above") == extra.end()) {
        extra.insert(extra.end(), {"--levels-above", "2"});
      }
      args.insert(args.end(), extra.begin(), extra.end());
      Veltca(args);
    }
    // Failures are EXPECTs, so a store that did not open comes back null and later calls on it
    // fail in the cases instead.
    CertkitStore OpenStore(const std::string& name) {
      CertkitStore store = nullptr;
      EXPECT_EQ(Api().CrtOpenStore(3, prov, 0, 0, 0, &store), 0);
      const std::string folder = dir.path() + "/" + name + "-store";
      MakeDirectories(folder);
      // The folder is created first so that the store property names an existing directory.
      EXPECT_EQ(Api().CrtSetStoreProperty(store, 0, folder.c_str(), "store", nullptr, nullptr), 0);
      return store;
    }

    ::velt::testing::TempDir home, registry, dir;
    ::velt::testing::ScopedEnv home_env, registry_env;
    CertkitProv prov = 0;
    CertkitStore ca_store = nullptr, root_store = nullptr, empty_store = nullptr,
                 bare_store = nullptr, changed_store = nullptr, uncrossed_store = nullptr,
                 misled_store = nullptr, old_store = nullptr, old_roots = nullptr;
    std::string now;
  };

  // Builds the chain of `file` over `first` and `second` and validates it
  // at `time` with signatures: the first failing step's code.
  static int Check(const std::string& file, CertkitStore first, CertkitStore second,
                   const std::string& time, int crl_flag = 0,
                   const std::optional<Bytes>& der = std::nullopt) {
    // der overrides the file, so the forged case passes an empty file name.
    const Bytes certificate = der ? *der : world_->Der(file);
    CertificateContext* context = nullptr;
    // The context is always made in ca_store. Its failure code is returned directly, before any
    // chain is opened.
    if (const int r = Api().GetCertificateContext(world_->ca_store, certificate.data(),
                                                  World::Size(certificate), &context);
        r != 0) {
      return r;
    }
    CertificateChain* chain = nullptr;
    // crl_flag is passed through; the case expecting 0 for revoked.cer with flag 1 relies on it.
    EXPECT_EQ(Api().OpenCertificateChain(world_->ca_store, first, second, 0, crl_flag, &chain), 0);
    // Verification runs only after a successful build, so the code returned is that of the first
    // failing step. The chain and context are freed on both paths.
    int r = Api().SetCertificateChain(chain, context, 1);
    if (r == 0) r = Api().VerifyCertificateChain(chain, time.c_str(), 1);
    Api().FreeCertificateChain(&chain);
    Api().ReleaseCertificateContext(&context);
    return r;
  }

  static World* world_;
};

AChain::World* AChain::world_ = nullptr;

// Every Check runs as the table is built, and the loop then reports each mismatch by its case
// text.
TEST_F(AChain, GivesEachFaultItsCode) {
  const World& w = *world_;
  // The subject's name changed by one letter: still a certificate, no
  // longer the one the CA signed.
  Bytes forged = w.Der("desk.cer");
  const std::string name = "desk";
  // The first "desk" in the DER is in the subject. XOR with 0x20 turns 'd' into 'D', so the
  // certificate still parses but no longer matches the CA's signature, and the case expects 340.
  const auto at = std::search(forged.begin(), forged.end(), name.begin(), name.end());
  ASSERT_NE(at, forged.end());
  *at ^= 0x20;
  // The time GetTimePlusHour gives for 24 * 400; the table expects desk to have expired by then
  // (326).
  char in_a_year[CERTKIT_TIME_FIELD];
  ASSERT_EQ(Api().GetTimePlusHour(in_a_year, 24 * 400), 0);
  // The failure cases expect 374 for every broken link of trust: no root, a stranger, path length
  // exceeded, a missing CA, and a CRL key from another issuer.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"a participant of the CA", Check("desk.cer", w.ca_store, w.root_store, w.now), 0},
      {"the CA itself", Check("ca.cer", w.ca_store, w.root_store, w.now), 0},
      {"the root alone", Check("root.cer", w.ca_store, w.root_store, w.now), 0},
      {"revoked by the CA's CRL", Check("revoked.cer", w.ca_store, w.root_store, w.now), 327},
      {"not yet valid", Check("later.cer", w.ca_store, w.root_store, w.now), 398},
      {"expired at the time asked", Check("desk.cer", w.ca_store, w.root_store, in_a_year), 326},
      {"a changed signed part", Check("", w.ca_store, w.root_store, w.now, 0, forged), 340},
      {"no root in the ROOT store", Check("desk.cer", w.ca_store, w.empty_store, w.now), 374},
      {"a self-signed stranger", Check("stranger.cer", w.ca_store, w.root_store, w.now), 374},
      {"a CA beyond its issuer's path length", Check("sub.cer", w.ca_store, w.root_store, w.now),
       374},
      {"the CA missing from the CA store", Check("desk.cer", w.empty_store, w.root_store, w.now),
       374},
      {"no CRL of the CA", Check("desk.cer", w.bare_store, w.root_store, w.now), 344},
      {"a CRL of the CA's new key, with the key's cross certificate",
       Check("desk.cer", w.changed_store, w.root_store, w.now), 0},
      {"the same for a certificate it revokes",
       Check("revoked.cer", w.changed_store, w.root_store, w.now), 327},
      {"a CRL of a key nothing certifies",
       Check("desk.cer", w.uncrossed_store, w.root_store, w.now), 341},
      {"a CRL key certified by another than the participant's CA",
       Check("desk.cer", w.misled_store, w.root_store, w.now), 374},
      {"without CRLs when asked", Check("revoked.cer", w.ca_store, w.root_store, w.now, 1), 0},
      // Parents are judged when their child became valid, not now.
      {"certified while its CA was valid, the CA since ended",
       Check("old-desk.cer", w.old_store, w.old_roots, w.now), 0},
      {"certified after its CA ended", Check("late-desk.cer", w.old_store, w.old_roots, w.now),
       328},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST_F(AChain, HandsOutItsLevelsAndChecksMoreCertificatesOfTheSameCa) {
  const World& w = *world_;
  const Bytes desk = w.Der("desk.cer"), revoked = w.Der("revoked.cer");
  CertificateContext *first = nullptr, *second = nullptr;
  ASSERT_EQ(Api().GetCertificateContext(w.ca_store, desk.data(), World::Size(desk), &first), 0);
  ASSERT_EQ(Api().GetCertificateContext(w.ca_store, revoked.data(), World::Size(revoked), &second),
            0);
  CertificateChain* chain = nullptr;
  // ca_store serves both as the store the contexts come from and as the first store.
  ASSERT_EQ(Api().OpenCertificateChain(w.ca_store, w.ca_store, w.root_store, 0, 0, &chain), 0);
  ASSERT_EQ(Api().SetCertificateChain(chain, first, 1), 0);
  CertificateChainView view{};
  ASSERT_EQ(Api().GetCertificateChain(chain, &view), 0);
  // desk, the CA and the root. The view's names come back as "C=%s; O=%s; CN=%s" with spaces,
  // unlike the subjects given to veltca.
  ASSERT_EQ(view.certificate_count, 3u);
  EXPECT_STREQ(view.certificates[0]->subject_name, "C=KZ; O=Bank; CN=desk");
  EXPECT_STREQ(view.certificates[1]->subject_name, "C=KZ; O=Bank; CN=Issuing CA");
  EXPECT_STREQ(view.certificates[2]->subject_name, "C=KZ; O=Bank; CN=Root");
  // The two CRLs of ca_store, ca.crl and root.crl.
  EXPECT_EQ(view.crl_count, 2u);
  EXPECT_EQ(Api().VerifyCertificateChain(chain, w.now.c_str(), 1), 0);
  // VerifyFastCertificate checks another certificate of the same CA against the chain already
  // built; revoked.cer gives 327.
  EXPECT_EQ(Api().VerifyFastCertificate(chain, second, w.now.c_str(), 1), 327);
  // A null chain gives 396. After the first free the caller's pointer is null, so freeing again
  // gives 396 too.
  EXPECT_EQ(Api().VerifyCertificateChain(nullptr, w.now.c_str(), 1), 396);
  EXPECT_EQ(Api().FreeCertificateChain(&chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(Api().FreeCertificateChain(&chain), 396);

  CertificateContext* ca = nullptr;
  // Finds the issuer of desk through the same stores the chain used.
  ASSERT_EQ(Api().GetCACertificateContext(w.ca_store, w.ca_store, w.root_store, first, &ca), 0);
  EXPECT_STREQ(ca->subject_name, "C=KZ; O=Bank; CN=Issuing CA");
  Api().ReleaseCertificateContext(&ca);
  Api().ReleaseCertificateContext(&first);
  Api().ReleaseCertificateContext(&second);
}

// A chain given whole (certificate, its CA, the CA's CRL): trusted only
// when the CA is a root of the ROOT store.
TEST_F(AChain, TakesAGivenChainOnlyUnderATrustedRoot) {
  // root.crl is handed over as the CRL in every case.
  const World& w = *world_;
  const Bytes ca = w.Der("ca.cer"), root = w.Der("root.cer"), crl = w.Der("root.crl");
  CertificateContext *ca_context = nullptr, *root_context = nullptr;
  CRLContext* crl_context = nullptr;
  ASSERT_EQ(Api().GetCertificateContext(w.ca_store, ca.data(), World::Size(ca), &ca_context), 0);
  ASSERT_EQ(Api().GetCertificateContext(w.ca_store, root.data(), World::Size(root), &root_context),
            0);
  ASSERT_EQ(Api().GetCRLContext(w.ca_store, crl.data(), World::Size(crl), &crl_context), 0);
  // built and verified are the codes expected from SetCertificateChainEx and
  // VerifyCertificateChain. With the root and CA swapped, building gives 374 but verifying gives
  // 322.
  struct Case {
    const char* what;
    CertkitStore roots;
    const CertificateContext* certificate;
    const CertificateContext* issuer;
    int built;
    int verified;
  } cases[] = {
      {"the CA under the trusted root", w.root_store, ca_context, root_context, 0, 0},
      {"the same root not in the ROOT store", w.empty_store, ca_context, root_context, 374, 374},
      {"a CA that did not issue it", w.root_store, root_context, ca_context, 374, 322},
  };
  // Each case opens a fresh chain, so nothing carries over. Verification runs even when building
  // failed, and its code is checked as well.
  for (const Case& c : cases) {
    CertificateChain* chain = nullptr;
    ASSERT_EQ(Api().OpenCertificateChain(w.ca_store, w.ca_store, c.roots, 0, 0, &chain), 0);
    EXPECT_EQ(Api().SetCertificateChainEx(chain, c.certificate, c.issuer, crl_context, 0), c.built)
        << c.what;
    EXPECT_EQ(Api().VerifyCertificateChain(chain, w.now.c_str(), 1), c.verified) << c.what;
    Api().FreeCertificateChain(&chain);
  }
  Api().ReleaseCRLContext(&crl_context);
  Api().ReleaseCertificateContext(&ca_context);
  Api().ReleaseCertificateContext(&root_context);
}

}  // namespace
}  // namespace velt::certkit

// The certificate store and state exports through libtrustcli.so, on
// stores filled with what veltca makes: the owner's state refresh and its
// reports, the reports of folders, the single checks and the imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

// The owner's name as InitClient takes it; GetOwnerKeyName hands it back in exactly this spelling,
// while certificate records spell names with a space after each semicolon.
constexpr char kOwner[] = "C=KZ;O=Bank;CN=desk";

// One PkiWorld serves the whole suite and is built once in SetUpTestSuite. Each test fills a store
// under its own name, so no test sees another's store.
class AStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new PkiWorld;
    PkiWorld& w = *world_;
    w.Participant("desk", "100");
    w.Participant("peer", "200", "root", {}, false);
    w.Participant("peer2", "202", "root", {}, false);
    w.Participant("gone", "201", "root", {}, false);
    // Valid for one day in 2020, so it is already expired on any current date; it is the import
    // refused with 326.
    w.Participant("old", "203", "root", {"--not-before", "20200101000000Z", "--days", "1"}, false);
    // A second self-signed authority with another subject and its own key. It is the "another CA"
    // of the checks, and alien's issuer.
    w.Veltca({"new-ca", "--subject", "C=KZ;O=Other;CN=Stranger", "--serial", "9", "--key-out",
              w.At("stranger.key"), "--cert-out", w.At("stranger.cer"), "--key-set", "11"});
    w.Participant("alien", "300", "stranger", {}, false);
    // CRL number 1 of root, valid ten days, revoking serial 201 (gone). Every revocation check and
    // revoking import relies on it.
    w.Crl("root", "1", "root.crl", {"--days", "10", "--revoke", "201"});
    // Over 64 KiB: 3,500 entries besides the one that matters.
    std::vector<std::string> many = {"--days", "10", "--revoke", "201"};
    // Serials 1000 to 4499 give 3,500 extra entries, which push big.crl past 64 KiB; the refresh
    // test asserts that size before using it.
    for (int serial = 1000; serial < 4500; ++serial) {
      many.insert(many.end(), {"--revoke", std::to_string(serial)});
    }
    w.Crl("root", "2", "big.crl", many);
    // Number 3, with its next update in 2020, so it is past due on any current date.
    w.Crl("root", "3", "expired.crl",
          {"--this-update", "20200101000000Z", "--next-update", "20200102000000Z"});
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // A context over the store `store` (made with Fill first), owned by desk.
  static ClientContext* Open(const std::string& store, const char* owner = "C=KZ;") {
    const Bytes key = world_->Key("desk");
    // The key goes into container "veltca-100" before every InitClient, so each context opens
    // holding desk's key. A later call replaces the key already set.
    EXPECT_EQ(Trust().setKeyParam("veltca-100", key.data(), static_cast<uint32_t>(key.size())), 0);
    ClientContext* context = nullptr;
    EXPECT_EQ(Trust().InitClient(25, "desk", world_->StorePath(store).c_str(), owner, 0, &context),
              0);
    return context;
  }
  static Bytes Der(const std::string& name) { return world_->Der(name); }
  static uint32_t Size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }
  // XOR with 0x20 flips the letter case of the first match, so "peer" becomes "Peer". The signed
  // bytes change but the DER stays well formed. If the text is absent, the EXPECT fails and the
  // bytes come back unchanged.
  static Bytes Flipped(Bytes der, const std::string& text) {
    const auto at = std::search(der.begin(), der.end(), text.begin(), text.end());
    EXPECT_NE(at, der.end());
    if (at != der.end()) *at ^= 0x20;
    return der;
  }
  // In a DER CRL the signature bit string is the last element, so flipping the low bit of the last
  // byte changes only the signature.
  static Bytes LastByteFlipped(Bytes der) {
    der.back() ^= 0x01;
    return der;
  }
  // A null record array asks only for the count. The selector picks the folder: here 4 gives
  // imported participants, 1 the own certificate and 3 the roots.
  static uint32_t Count(ClientContext* context, int selector, const char* name) {
    uint32_t count = 0;
    EXPECT_EQ(Trust().GetCertificateInfo(context, selector, name, nullptr, &count, nullptr), 0);
    return count;
  }

  static PkiWorld* world_;
};

// Null until SetUpTestSuite and again after TearDownTestSuite.
PkiWorld* AStore::world_ = nullptr;

TEST_F(AStore, RefreshesTheOwnersStateAndReportsIt) {
  const TrustApi& t = Trust();
  ASSERT_GT(Der("big.crl").size(), 65536u);
  struct Case {
    const char* what;
    const char* owner;  // in MY, or none
    const char* crl;    // in CA, or none
    int expected;
    uint32_t crl_number;  // reported after the refresh (0: none)
  } cases[] = {
      {"owner, root and CRL", "desk", "root.crl", 0, 1},
      // A CRL read at its real size, not cut at 64 KiB.
      {"a CRL over 64 KiB", "desk", "big.crl", 0, 2},
      {"no CRL of the root", "desk", "", 344, 0},
      {"an expired CRL", "desk", "expired.crl", 329, 3},
      {"no own certificate", "", "root.crl", 303, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh store per case (state-0 to state-4), so one case's files never reach the next.
    const std::string store = "state-" + std::to_string(n++);
    world_->Fill(c.owner, c.crl, store);
    ClientContext* context = Open(store);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(t.VerifyCertCRL(context), c.expected) << c.what;
    uint32_t number = 0;
    // Sixteen bytes hold a 15-character time such as 20200101000000Z plus its terminator.
    char this_update[16] = {}, next_update[16] = {}, from[16] = {}, to[16] = {};
    // The CRL report answers 344 only when no CRL is stored. An expired CRL is still reported
    // (number 3), and so is one stored without an own certificate (number 1).
    EXPECT_EQ(t.GetCRLValid(context, &number, this_update, next_update), c.crl_number ? 0 : 344)
        << c.what;
    EXPECT_EQ(number, c.crl_number) << c.what;
    EXPECT_EQ(t.GetCAValid(context, from, to), 0) << c.what;
    const bool own = c.owner[0] != '\0';
    EXPECT_EQ(t.GetOwnerValid(context, from, to), own ? 0 : 323) << c.what;
    char name[TRUSTCLI_TEXT_FIELD] = {};
    // The key name is reported even when no own certificate is stored; it is compared only when
    // there is one.
    EXPECT_EQ(t.GetOwnerKeyName(context, name), 0) << c.what;
    if (own) {
      EXPECT_STREQ(name, kOwner) << c.what;
      EXPECT_EQ(std::string(from).size(), 15u);
    }
    EXPECT_EQ(t.DeinitClient(&context), 0);
  }
}

// The country group of the authority lookups and pruning is the owner's,
// never a fixed one: an owner of another country finds no authority of
// this one.
TEST_F(AStore, LooksForAuthoritiesInTheOwnersCountry) {
  const TrustApi& t = Trust();
  world_->Fill("", "root.crl", "country");
  // With no own certificate stored, the KZ owner finds the authority and stops at 303. The RU
  // owner finds no authority at all (374), and the CA report fails the same way.
  for (const auto& [owner, expected] : {std::pair{"C=KZ;", 303}, std::pair{"C=RU;", 374}}) {
    ClientContext* context = Open("country", owner);
    EXPECT_EQ(t.VerifyCertCRL(context), expected) << owner;
    char from[16] = {}, to[16] = {};
    EXPECT_EQ(t.GetCAValid(context, from, to), expected == 303 ? 0 : 374) << owner;
    EXPECT_EQ(t.DeinitClient(&context), 0);
  }
}

TEST_F(AStore, GivesTheOwnersKeyFingerprint) {
  const TrustApi& t = Trust();
  world_->Fill("desk", "root.crl", "fingerprint");
  ClientContext* context = Open("fingerprint");
  uint32_t length = 0;
  // A null buffer asks for the length only: 32.
  EXPECT_EQ(t.GetOwnerKeyNum(context, 1, nullptr, &length), 0);
  ASSERT_EQ(length, 32u);
  uint8_t fingerprint[64] = {};
  // On input the length holds the buffer's room (64); on return it holds the bytes written (32).
  length = sizeof fingerprint;
  EXPECT_EQ(t.GetOwnerKeyNum(context, 1, fingerprint, &length), 0);
  EXPECT_EQ(length, 32u);
  // The length still holds 32 from the call before, which is enough room for this call too.
  EXPECT_EQ(t.GetOwnerKeyNum(context, 3, fingerprint, &length), 0);
  EXPECT_EQ(t.GetOwnerKeyNum(nullptr, 1, fingerprint, &length), 385);
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

TEST_F(AStore, ImportsOnlyWhatItChecks) {
  const TrustApi& t = Trust();
  world_->Fill("", "", "imports");
  ClientContext* context = Open("imports", kOwner);
  struct Case {
    const char* what;
    Bytes der;
    int expected;
  } cases[] = {
      {"an expired participant", Der("old.cer"), 326},
      {"a participant of an unknown CA", Der("alien.cer"), 0},
      {"a participant whose subject was changed", Flipped(Der("peer.cer"), "peer"), 340},
      {"a root whose subject was changed", Flipped(Der("stranger.cer"), "Stranger"), 325},
      // A self-signed root is taken on its self-signature alone: who may
      // import is the caller's decision, not the library's.
      {"any self-signed root", Der("stranger.cer"), 0},
      {"then a participant of that root", Der("alien.cer"), 0},
      {"a participant of the root", Der("peer.cer"), 0},
      {"the owner's own certificate", Der("desk.cer"), 0},
  };
  // The answer for a participant of an unknown CA is whatever the library first says; it must only
  // be a refusal. The loop then skips that case instead of importing it again.
  cases[1].expected = t.AddCertOffline(context, cases[1].der.data(), Size(cases[1].der));
  EXPECT_NE(cases[1].expected, 0) << "a participant of an unknown CA";
  // Order matters: alien is accepted only after the stranger root before it has been imported.
  for (const Case& c : cases) {
    if (&c == &cases[1]) continue;
    EXPECT_EQ(t.AddCertOffline(context, c.der.data(), Size(c.der)), c.expected) << c.what;
  }
  // The counts include only accepted imports; every refused one is left out.
  EXPECT_EQ(Count(context, 4, "C=KZ;"), 3u);  // peer, alien and the stranger root
  EXPECT_EQ(Count(context, 1, nullptr), 1u);  // desk
  EXPECT_EQ(Count(context, 3, "C=KZ;"), 2u);  // the root of Fill and the stranger

  // Revocation by the issuer's CRL in LOCAL.
  const Bytes crl = Der("root.crl"), gone = Der("gone.cer"), expired = Der("expired.crl");
  // The expired CRL is refused and not stored. root.crl has to be in before gone.cer is tried,
  // because its listing of serial 201 is what refuses gone.
  EXPECT_EQ(t.AddCRLOffline(context, expired.data(), Size(expired)), 329);
  EXPECT_EQ(t.AddCRLOffline(context, crl.data(), Size(crl)), 0);
  EXPECT_EQ(t.AddCertOffline(context, gone.data(), Size(gone)), 327);
  EXPECT_EQ(t.AddCertOffline(nullptr, gone.data(), Size(gone)), 385);
  EXPECT_EQ(t.AddCertOffline(context, nullptr, 0), 301);

  // Deletion is by the subject in the form given at import. The participant count then falls from
  // 3 to 2, and an unknown selector is refused with 320.
  EXPECT_EQ(t.DelOutOfStore(context, 4, "C=KZ;O=Bank;CN=peer"), 0);
  EXPECT_EQ(Count(context, 4, "C=KZ;"), 2u);
  EXPECT_EQ(t.DelOutOfStore(context, 9, "C=KZ;O=Bank;CN=peer"), 320);
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

TEST_F(AStore, MakesEachSingleCheckOrRefuses) {
  const TrustApi& t = Trust();
  world_->Fill("", "", "checks");
  ClientContext* context = Open("checks");
  // Forged copies differ only in one letter's case, or in the CRL's last signature bit, so each
  // fails just the check it aims at.
  const Bytes root = Der("root.cer"), peer = Der("peer.cer"), gone = Der("gone.cer"),
              crl = Der("root.crl"), stranger = Der("stranger.cer"), alien = Der("alien.cer"),
              forged = Flipped(Der("peer.cer"), "peer"),
              forged_root = Flipped(Der("root.cer"), "Root"), forged_crl = LastByteFlipped(crl);
  // Each result is computed while the array is initialised, top to bottom in the order of the
  // braced list, before any comparison.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"a certificate under its issuer",
       t.VerifCertSign(context, peer.data(), Size(peer), root.data(), Size(root)), 0},
      {"a changed certificate",
       t.VerifCertSign(context, forged.data(), Size(forged), root.data(), Size(root)), 340},
      {"a certificate under another CA",
       t.VerifCertSign(context, peer.data(), Size(peer), stranger.data(), Size(stranger)), 374},
      {"a CRL under its issuer",
       t.VerifCRLSign(context, crl.data(), Size(crl), root.data(), Size(root)), 0},
      {"a CRL under another CA",
       t.VerifCRLSign(context, crl.data(), Size(crl), stranger.data(), Size(stranger)), 374},
      {"a CRL whose signature was changed",
       t.VerifCRLSign(context, forged_crl.data(), Size(forged_crl), root.data(), Size(root)), 341},
      {"a root", t.VerifRootSign(context, root.data(), Size(root)), 0},
      {"a changed root", t.VerifRootSign(context, forged_root.data(), Size(forged_root)), 325},
      {"a certificate the CRL lists",
       t.CheckCertRevoke(context, gone.data(), Size(gone), crl.data(), Size(crl), nullptr, nullptr,
                         nullptr),
       327},
      {"a certificate the CRL does not list",
       t.CheckCertRevoke(context, peer.data(), Size(peer), crl.data(), Size(crl), nullptr, nullptr,
                         nullptr),
       0},
      {"a CRL of another issuer",
       t.CheckCertRevoke(context, alien.data(), Size(alien), crl.data(), Size(crl), nullptr,
                         nullptr, nullptr),
       343},
      {"no body", t.VerifCertSign(context, nullptr, 0, root.data(), Size(root)), 301},
      {"no context", t.VerifRootSign(nullptr, root.data(), Size(root)), 385},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

TEST_F(AStore, FillsNoMoreRecordsThanTheCallerHas) {
  const TrustApi& t = Trust();
  world_->Fill("", "", "records");
  ClientContext* context = Open("records", kOwner);
  for (const char* file : {"peer.cer", "peer2.cer"}) {
    const Bytes der = Der(file);
    ASSERT_EQ(t.AddCertOffline(context, der.data(), Size(der)), 0) << file;
  }
  EXPECT_EQ(Count(context, 4, "C=KZ;"), 2u);
  // Room for one: one record filled, two reported. ASan sees a write past
  // the one record.
  auto one = std::make_unique<CertInfoRecord>();
  // On input the count is the records' room, 1; the call sets it to the total found, 2. ASan
  // reports any write past the single heap record.
  uint32_t count = 1;
  EXPECT_EQ(t.GetCertificateInfo(context, 4, "C=KZ;", nullptr, &count, one.get()), 0);
  EXPECT_EQ(count, 2u);
  // rfind at position 0 tests for a prefix; the record's subject may run on past the common name.
  EXPECT_EQ(std::string(one->subject).rfind("C=KZ; O=Bank; CN=peer", 0), 0u) << one->subject;
  count = 5;
  // Selector 5 is refused with 320.
  EXPECT_EQ(t.GetCertificateInfo(context, 5, "C=KZ;", nullptr, &count, one.get()), 320);

  CertInfoRecord root{};
  count = 1;
  ASSERT_EQ(t.GetCertificateInfo(context, 3, "C=KZ;", nullptr, &count, &root), 0);
  ASSERT_EQ(count, 1u);
  const Bytes root_der = Der("root.cer");
  EXPECT_STREQ(root.subject, "C=KZ; O=Bank; CN=Root");
  EXPECT_STREQ(root.issuer, "C=KZ; O=Bank; CN=Root");
  EXPECT_STREQ(root.key_alg_oid, "1.3.6.1.4.1.32473.1.2.2");
  EXPECT_EQ(std::string(root.valid_from).size(), 15u);
  // The body is a full copy of the DER, so its length and every byte must match the file.
  ASSERT_EQ(root.body_length, root_der.size());
  EXPECT_EQ(std::memcmp(root.body, root_der.data(), root_der.size()), 0);
  ASSERT_GT(root.serial_length, 0u);
  // Serial 1, in whichever byte order the library hands serials out.
  int serial_sum = 0;
  for (uint32_t i = 0; i < root.serial_length; ++i) serial_sum += root.serial[i];
  EXPECT_EQ(serial_sum, 1);

  CertInfoRecord arch{};
  // No context is needed. memcmp compares the whole struct, padding and bytes after each
  // terminator included, so both records start zeroed and must be filled the same way.
  EXPECT_EQ(t.GetArchCertInfo(nullptr, root_der.data(), Size(root_der), &arch), 0);
  EXPECT_EQ(std::memcmp(&arch, &root, sizeof arch), 0);
  EXPECT_EQ(t.GetArchCertInfo(nullptr, root_der.data(), Size(root_der), nullptr), 301);
  const Bytes crl = Der("root.crl");
  CrlInfoRecord crl_info{};
  EXPECT_EQ(t.GetArchCRLInfo(nullptr, crl.data(), Size(crl), &crl_info), 0);
  EXPECT_EQ(crl_info.number, 1u);
  EXPECT_STREQ(crl_info.issuer, "C=KZ; O=Bank; CN=Root");
  // Both times are fixed-width digit strings, so the string order matches the time order.
  EXPECT_LT(std::string(crl_info.this_update), std::string(crl_info.next_update));
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

TEST_F(AStore, CopiesRootsAndOwnCertificatesIntoANewStore) {
  const TrustApi& t = Trust();
  world_->Fill("desk", "root.crl", "source");
  ClientContext* context = Open("source", kOwner);
  const std::string target = world_->StorePath("copy");
  // The target is a new store under the world's directory. The owner named selects which own
  // certificates go with the roots.
  EXPECT_EQ(t.CreateLocalStore(context, kOwner, target.c_str()), 0);
  EXPECT_EQ(t.CreateLocalStore(context, nullptr, target.c_str()), 301);
  EXPECT_EQ(t.DeinitClient(&context), 0);
  // The copy is reopened by name, since StorePath("copy") is the target's path.
  context = Open("copy", kOwner);
  EXPECT_EQ(Count(context, 3, "C=KZ;"), 1u);
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

}  // namespace
}  // namespace velt::trustcli::testing

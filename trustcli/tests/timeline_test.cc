// The owner's state reports follow the store through time, the way the
// authority changes it: an owner's certificate renewed for the same key or
// for a new one, and the authority's own key changed. Validity periods and
// CRL dates are placed by veltca, never waited for; after each change the
// state is refreshed as the service does after every store change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

constexpr char kOwner[] = "C=KZ;O=Bank;CN=desk";

// What a store change adds: a certificate or CRL file into a folder.
struct Addition {
  const char* folder;
  const char* kind;  // "user", "ca" or "crl", as PkiWorld::AddToFolder
  const char* file;
};

// One point of a timeline: what changed, whose key the context holds, what
// the refresh answers and which files the three reports must describe
// (empty: the report answers its "absent" code).
struct Step {
  const char* what;
  std::vector<Addition> additions;
  const char* key;
  const char* container;
  int refresh;
  const char* owner;
  const char* ca;
  const char* crl;
};

struct Validity {
  std::string from, to;
};

Validity CertificateValidity(const Bytes& der) {
  CertInfoRecord record{};
  EXPECT_EQ(
      Trust().GetArchCertInfo(nullptr, der.data(), static_cast<uint32_t>(der.size()), &record), 0);
  return {record.valid_from, record.valid_to};
}

void ExpectReports(const PkiWorld& w, ClientContext* context, const Step& s) {
  const TrustApi& t = Trust();
  char from[16] = {}, to[16] = {};
  const int owner = t.GetOwnerValid(context, from, to);
  if (s.owner[0] == '\0') {
    EXPECT_EQ(owner, 323) << s.what;
  } else {
    EXPECT_EQ(owner, 0) << s.what;
    const Validity v = CertificateValidity(w.Der(s.owner));
    EXPECT_EQ(from, v.from) << s.what << ": the owner's certificate is " << s.owner;
    EXPECT_EQ(to, v.to) << s.what << ": the owner's certificate is " << s.owner;
  }
  char ca_from[16] = {}, ca_to[16] = {};
  const int ca = t.GetCAValid(context, ca_from, ca_to);
  if (s.ca[0] == '\0') {
    EXPECT_EQ(ca, 374) << s.what;
  } else {
    EXPECT_EQ(ca, 0) << s.what;
    const Validity v = CertificateValidity(w.Der(s.ca));
    EXPECT_EQ(ca_from, v.from) << s.what << ": the CA certificate is " << s.ca;
    EXPECT_EQ(ca_to, v.to) << s.what << ": the CA certificate is " << s.ca;
  }
  uint32_t number = 0;
  char this_update[16] = {}, next_update[16] = {};
  const int crl = t.GetCRLValid(context, &number, this_update, next_update);
  if (s.crl[0] == '\0') {
    EXPECT_EQ(crl, 344) << s.what;
  } else {
    EXPECT_EQ(crl, 0) << s.what;
    const Bytes der = w.Der(s.crl);
    CrlInfoRecord record{};
    ASSERT_EQ(t.GetArchCRLInfo(nullptr, der.data(), static_cast<uint32_t>(der.size()), &record), 0);
    EXPECT_EQ(number, record.number) << s.what << ": the CRL is " << s.crl;
    EXPECT_STREQ(this_update, record.this_update) << s.what << ": the CRL is " << s.crl;
    EXPECT_STREQ(next_update, record.next_update) << s.what << ": the CRL is " << s.crl;
  }
}

// Applies each step's additions to one store, then opens a context with the
// step's key, refreshes and checks the reports.
void RunTimeline(const PkiWorld& w, const std::string& store, const std::vector<Step>& steps) {
  const TrustApi& t = Trust();
  for (const Step& s : steps) {
    for (const Addition& a : s.additions) {
      const std::string kind = a.kind;
      w.AddToFolder(store, a.folder, kind, w.Der(a.file), kind == "user" ? "" : kRootName);
    }
    const Bytes key = w.Key(s.key);
    ASSERT_EQ(t.setKeyParam(s.container, key.data(), static_cast<uint32_t>(key.size())), 0);
    ClientContext* context = nullptr;
    ASSERT_EQ(t.InitClient(25, "desk", w.StorePath(store).c_str(), kOwner, 0, &context), 0);
    EXPECT_EQ(t.VerifyCertCRL(context), s.refresh) << s.what;
    ExpectReports(w, context, s);
    EXPECT_EQ(t.DeinitClient(&context), 0);
  }
}

TEST(TheOwnersState, FollowsTheOwnersRenewedCertificate) {
  PkiWorld w;
  // desk's first certificate ended long ago; the same key is certified
  // again from now on, and later a new key of the same owner is certified
  // for a different period (the root's period starts now: no child may
  // start before it).
  w.Participant("desk", "100", "root", {"--not-before", "20200101000000Z", "--days", "1"});
  w.Veltca({"issue", "--ca-key", w.At("root.key"), "--ca-cert", w.At("root.cer"), "--key",
            w.At("desk.key"), "--subject", kOwner, "--serial", "1", "--key-serial", "--days", "365",
            "--cert-out", w.At("desk.renewed.cer")});
  w.Veltca({"new-participant", "--ca-key", w.At("root.key"), "--ca-cert", w.At("root.cer"),
            "--subject", kOwner, "--serial", "101", "--key-out", w.At("newkey.key"), "--cert-out",
            w.At("desk.newkey.cer"), "--key-set", "11", "--key-serial", "--days", "700"});
  w.Crl("root", "1", "root.crl", {"--days", "10"});
  w.Fill("", "root.crl", "renew");
  RunTimeline(w, "renew",
              {
                  {"only an expired certificate",
                   {{"MY", "user", "desk.cer"}},
                   "desk",
                   "veltca-100",
                   303,
                   "",
                   "root.cer",
                   "root.crl"},
                  {"renewed for the same key",
                   {{"MY", "user", "desk.renewed.cer"}},
                   "desk",
                   "veltca-100",
                   0,
                   "desk.renewed.cer",
                   "root.cer",
                   "root.crl"},
                  {"a new key certified, its container in use",
                   {{"MY", "user", "desk.newkey.cer"}},
                   "newkey",
                   "veltca-101",
                   0,
                   "desk.newkey.cer",
                   "root.cer",
                   "root.crl"},
                  {"the old key's container again",
                   {},
                   "desk",
                   "veltca-100",
                   0,
                   "desk.renewed.cer",
                   "root.cer",
                   "root.crl"},
              });
}

TEST(TheOwnersState, FollowsTheAuthoritysKeyChange) {
  PkiWorld w;
  // The authority's second key under the same name, for a longer period
  // than the first, the two cross certificates of the change, and CRLs of
  // each key; desk first under the old key, then a new key of desk under
  // the new one.
  w.Veltca({"new-ca", "--subject", kRootName, "--serial", "2", "--key-out", w.At("root2.key"),
            "--cert-out", w.At("root2.cer"), "--key-set", "11", "--days", "5000"});
  w.Veltca({"cross", "--old-key", w.At("root.key"), "--old-cert", w.At("root.cer"), "--new-key",
            w.At("root2.key"), "--new-cert", w.At("root2.cer"), "--old-by-new",
            w.At("old-by-new.cer"), "--new-by-old", w.At("new-by-old.cer")});
  w.Participant("desk", "100");
  w.Veltca({"new-participant", "--ca-key", w.At("root2.key"), "--ca-cert", w.At("root2.cer"),
            "--subject", kOwner, "--serial", "101", "--key-out", w.At("newkey.key"), "--cert-out",
            w.At("desk.newkey.cer"), "--key-set", "11", "--key-serial", "--days", "700"});
  w.Crl("root", "1", "root.crl", {"--days", "10"});
  w.Crl("root2", "2", "root2.crl", {"--days", "20"});
  w.Crl("root2", "3", "root2.expired.crl",
        {"--this-update", "20200101000000Z", "--next-update", "20200102000000Z"});
  w.Fill("desk", "root.crl", "rekey");
  RunTimeline(
      w, "rekey",
      {
          {"the first key", {}, "desk", "veltca-100", 0, "desk.cer", "root.cer", "root.crl"},
          {"the new key's certificate and the cross certificates",
           {{"ROOT", "ca", "root2.cer"},
            {"CA", "ca", "old-by-new.cer"},
            {"CA", "ca", "new-by-old.cer"}},
           "desk",
           "veltca-100",
           0,
           "desk.cer",
           "root.cer",
           "root.crl"},
          {"the owner's new key under the new authority key",
           {{"MY", "user", "desk.newkey.cer"}, {"CA", "crl", "root2.crl"}},
           "newkey",
           "veltca-101",
           0,
           "desk.newkey.cer",
           "root2.cer",
           "root2.crl"},
          // The old key's certificates stay good: the new key's CRL
          // is checked through the cross certificate.
          {"the old key's owner under the new key's CRL",
           {},
           "desk",
           "veltca-100",
           0,
           "desk.cer",
           "root.cer",
           "root2.crl"},
          {"the new key's CRL past its next update",
           {{"CA", "crl", "root2.expired.crl"}},
           "newkey",
           "veltca-101",
           329,
           "desk.newkey.cer",
           "root2.cer",
           "root2.expired.crl"},
      });
}

}  // namespace
}  // namespace velt::trustcli::testing

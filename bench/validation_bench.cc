// Chain validation against large CRLs through libcertkit.so: a chain of
// three certificates (root > CA > participant) verified with signatures
// against a CA CRL of 10,000 entries (the directory answers at most 2 MiB,
// about 80,000 entries of a CRL), and the revocation lookup alone in CRLs
// of 1,000, 10,000 and 100,000 entries. The lookups should grow at most with
// the logarithm of the CRL once it is parsed (the library keeps a sorted
// index of each CRL it has seen); the Parse case shows the one-off cost.
//
// The PKI is made in process with veltca's code, signed through the
// provider; the stores are the in-process directory in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certkit/certkit_exports.h"
#include "certkit/der/name.h"
#include "platform/files.h"
#include "testing/library_loader.h"
#include "tools/veltca/certkit_api.h"
#include "tools/veltca/x509_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Seconds in a day, for validity windows and revocation dates.
constexpr int64_t kDay = 86400;

// Each member has the exact type of the export declared in certkit_exports.h and is filled by
// BindExport in World's constructor. They stay null until then, since api is value-initialised.
struct Api {
  decltype(&::CSPOpenContext) open_context;
  decltype(&::CrtOpenStore) open_store;
  decltype(&::CrtSetStoreProperty) set_store;
  decltype(&::AddCACertificate) add_ca;
  decltype(&::AddCRL) add_crl;
  decltype(&::GetCertificateContext) context;
  decltype(&::OpenCertificateChain) open_chain;
  decltype(&::SetCertificateChain) set_chain;
  decltype(&::VerifyCertificateChain) verify_chain;
  decltype(&::CrtVerifyCRLRevocation) revocation;
  decltype(&::GetCRLContext) crl_context;
  decltype(&::ReleaseCRLContext) release_crl;
};

// Aborts on any text TextToName does not accept, so a bad name fails at set-up rather than inside
// a timed loop.
Bytes NameOf(const std::string& text) {
  Bytes der;
  if (velt::certkit::TextToName(text, &der) != velt::certkit::kNameOk) std::abort();
  return der;
}

// One CA of the bench PKI: its key and how it names itself.
struct Ca {
  // Creates this CA's signatures in Sign.
  std::unique_ptr<velt::ca::KeyContainer> key;
  // Derived from the key by SignatureAlgorithmOf; gives both the signature OID and the digest OID
  // that Sign uses.
  velt::ca::SignatureAlgorithm algorithm;
  // Subject, issuer name, serial, OID and key, passed to EncodeTbsCertificate and EncodeTbsCrl
  // when this CA issues.
  velt::ca::Authority authority;
  // The CA's own signed certificate DER, later added to a store with AddCACertificate.
  Bytes certificate;
};

// The key signs the whole TBS under the digest OID, and EncodeSigned wraps TBS, signature OID and
// signature into the final DER.
Bytes Sign(const Ca& signer, const Bytes& tbs) {
  return velt::ca::EncodeSigned(tbs, signer.algorithm.oid,
                                signer.key->Sign(signer.algorithm.digest_oid, tbs));
}

class World {
 public:
  World() {
    // mkdtemp rewrites the template in place and dir_ copies the result. Both variables are set
    // before the library is loaded or any store is opened.
    char home_template[] = "/tmp/velt-bench-XXXXXX";
    dir_ = ::mkdtemp(home_template);
    ::setenv("VELT_HOME", dir_.c_str(), 1);
    ::setenv("VELT_REGISTRY", (dir_ + "/registry").c_str(), 1);
    void* library = velt::testing::LoadBesideProgram("libcertkit.so");
    velt::testing::BindExport(library, "CSPOpenContext", api.open_context);
    velt::testing::BindExport(library, "CrtOpenStore", api.open_store);
    velt::testing::BindExport(library, "CrtSetStoreProperty", api.set_store);
    velt::testing::BindExport(library, "AddCACertificate", api.add_ca);
    velt::testing::BindExport(library, "AddCRL", api.add_crl);
    velt::testing::BindExport(library, "GetCertificateContext", api.context);
    velt::testing::BindExport(library, "OpenCertificateChain", api.open_chain);
    velt::testing::BindExport(library, "SetCertificateChain", api.set_chain);
    velt::testing::BindExport(library, "VerifyCertificateChain", api.verify_chain);
    velt::testing::BindExport(library, "CrtVerifyCRLRevocation", api.revocation);
    velt::testing::BindExport(library, "GetCRLContext", api.crl_context);
    velt::testing::BindExport(library, "ReleaseCRLContext", api.release_crl);

    // One clock reading fixes every validity and revocation date of the PKI.
    const int64_t now = std::time(nullptr);
    // The root is self-signed (no issuer). The issuing CA is signed by the root, and the
    // participant, serial 7, by the issuing CA.
    root_ = MakeCa("C=KZ;O=Bank;CN=Root", 1, nullptr, now);
    ca_ = MakeCa("C=KZ;O=Bank;CN=Issuing CA", 2, &root_, now);
    velt::ca::CertificateFields f = Fields("C=KZ;O=Bank;CN=Desk", 7, now, ca_);
    f.levels_above = 2;
    participant = Sign(ca_, velt::ca::EncodeTbsCertificate(f, ca_.authority));
    // Three CRLs by the issuing CA. Only the 10,000-entry one is added to a store; the others
    // reach the library only as bytes passed to the lookup and parse benchmarks.
    for (size_t entries : {size_t{1000}, size_t{10000}, size_t{100000}})
      crls[entries] = Crl(ca_, entries, now);
    const Bytes root_crl = Crl(root_, 1, now);

    // The return value is checked by hand because Check is only a member used later.
    if (api.open_context(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr) != 0) {
      std::abort();
    }
    ca_store = Store("ca");
    root_store = Store("root");
    Check(api.add_ca(ca_store, "C=KZ;O=Bank;CN=Issuing CA", ca_.certificate.data(),
                     Size(ca_.certificate)));
    Check(api.add_ca(root_store, "C=KZ;O=Bank;CN=Root", root_.certificate.data(),
                     Size(root_.certificate)));
    Check(
        api.add_crl(ca_store, "C=KZ;O=Bank;CN=Issuing CA", crls[10000].data(), Size(crls[10000])));
    // The root's one-entry CRL goes into ca_store under the root's name, beside the CA's CRL.
    Check(api.add_crl(ca_store, "C=KZ;O=Bank;CN=Root", root_crl.data(), Size(root_crl)));
  }

  static uint32_t Size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }
  static void Check(int r) {
    if (r != 0) {
      std::fprintf(stderr, "bench set-up failed: %d\n", r);
      std::abort();
    }
  }

  Api api{};
  CertkitProv prov = 0;
  CertkitStore ca_store = nullptr, root_store = nullptr;
  Bytes participant;
  // Keyed by entry count and indexed by state.range(0), so only the registered arguments 1000,
  // 10000 and 100000 find a CRL.
  std::map<size_t, Bytes> crls;

 private:
  // The participant's certificate carries its issuer's public key and algorithm, so no key of its
  // own is made. It is valid from one day back to 365 days ahead.
  velt::ca::CertificateFields Fields(const std::string& subject, uint64_t serial, int64_t now,
                                     const Ca& issuer) {
    velt::ca::CertificateFields f;
    f.serial = velt::ca::IntegerContent(serial);
    f.not_before = velt::ca::TimeElement(now - kDay);
    f.not_after = velt::ca::TimeElement(now + 365 * kDay);
    f.subject = NameOf(subject);
    f.key_oid = issuer.algorithm.oid;
    f.public_key = issuer.key->SignaturePublicKey();
    return f;
  }

  // With issuer null, the CA signs itself and names itself as issuer. Its key container is named
  // "bench-" plus the serial, and its validity runs from 10 days back to 3650 days ahead.
  Ca MakeCa(const std::string& subject, uint64_t serial, const Ca* issuer, int64_t now) {
    Ca ca;
    ca.key = std::make_unique<velt::ca::KeyContainer>(velt::ca::KeyContainer::Create(
        "bench-" + std::to_string(serial), *velt::ca::FindParameterSet(11)));
    const Bytes key = ca.key->SignaturePublicKey();
    ca.algorithm = velt::ca::SignatureAlgorithmOf(key);
    const Bytes name = NameOf(subject);
    // Self-signing works because ca.key is already set at this point.
    const Ca& signer = issuer == nullptr ? ca : *issuer;
    ca.authority = {name, issuer == nullptr ? name : issuer->authority.subject,
                    velt::ca::IntegerContent(serial), ca.algorithm.oid, key};
    velt::ca::CertificateFields f;
    f.serial = velt::ca::IntegerContent(serial);
    f.not_before = velt::ca::TimeElement(now - 10 * kDay);
    f.not_after = velt::ca::TimeElement(now + 3650 * kDay);
    f.subject = name;
    f.key_oid = ca.algorithm.oid;
    f.public_key = key;
    f.ca = true;
    const velt::ca::Authority& by = issuer == nullptr ? ca.authority : issuer->authority;
    ca.certificate = Sign(signer, velt::ca::EncodeTbsCertificate(f, by));
    return ca;
  }

  // A CRL of `ca` listing serials 1000.. (never the participant's).
  Bytes Crl(const Ca& ca, size_t entries, int64_t now) {
    velt::ca::CrlFields f;
    // The CRL number equals its entry count, so each size carries a different number.
    f.number = entries;
    f.this_update = now - 60;
    f.next_update = now + 30 * kDay;
    f.entries.reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
      velt::ca::RevokedEntry e;
      // Serials step by 7 from 1000: 1000 entries span 1000 to 7993, and 100,000 span 1000 to
      // 700993. None reaches the participant's 7 or the CAs' 1 and 2.
      e.serial = velt::ca::IntegerContent(1000 + 7 * i);
      e.date = now - kDay;
      f.entries.push_back(std::move(e));
    }
    return Sign(ca, velt::ca::EncodeTbsCrl(f, ca.authority));
  }

  // Each store gets its own folder under the temporary home, created before the property call
  // points the store at it.
  CertkitStore Store(const std::string& name) {
    CertkitStore store = nullptr;
    Check(api.open_store(3, prov, 0, 0, 0, &store));
    const std::string folder = dir_ + "/" + name;
    velt::MakeDirectories(folder);
    Check(api.set_store(store, 0, folder.c_str(), "store", nullptr, nullptr));
    return store;
  }

  std::string dir_;
  Ca root_, ca_;
};

// Never deleted, so the world and its stores last the whole run.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

void BM_RevocationLookup(benchmark::State& state) {
  World& w = TheWorld();
  // The argument selects which CRL size this run uses.
  const Bytes& crl = w.crls[static_cast<size_t>(state.range(0))];
  // The first lookup builds the CRL's index.
  if (w.api.revocation(w.ca_store, w.participant.data(), World::Size(w.participant), crl.data(),
                       World::Size(crl)) != 0) {
    state.SkipWithError("lookup failed");
  }
  for (auto _ : state) {
    // Every timed call reuses the same certificate and CRL bytes, so these lookups run after the
    // index has been built.
    benchmark::DoNotOptimize(w.api.revocation(w.ca_store, w.participant.data(),
                                              World::Size(w.participant), crl.data(),
                                              World::Size(crl)));
  }
  // Reports the CRL's DER size beside the time, so growth per entry count can be compared with
  // size.
  state.counters["crl_bytes"] = static_cast<double>(crl.size());
}
BENCHMARK(BM_RevocationLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The one-off cost a lookup index rests on: parsing the CRL.
void BM_CrlParse(benchmark::State& state) {
  World& w = TheWorld();
  const Bytes& crl = w.crls[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    CRLContext* context = nullptr;
    // Each iteration parses the CRL from scratch and releases the context, so no index survives
    // between iterations.
    benchmark::DoNotOptimize(w.api.crl_context(w.ca_store, crl.data(), World::Size(crl), &context));
    w.api.release_crl(&context);
  }
}
BENCHMARK(BM_CrlParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A built chain verified again with every signature, as the service does for
// each message of a sender it knows.
void BM_VerifyChainNow(benchmark::State& state) {
  World& w = TheWorld();
  CertificateContext* context = nullptr;
  CertificateChain* chain = nullptr;
  // The time text is 14 digits plus Z, 16 bytes with the terminator, well within 32. It is fixed
  // once, so every iteration checks the chain at the same instant.
  char now[32];
  const std::time_t n = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&n, &tm);
  std::strftime(now, sizeof now, "%Y%m%d%H%M%SZ", &tm);
  // Certificate context, chain opening and setting all run once before timing. ca_store is passed
  // twice and root_store third, so the chain builds from the issuing CA's store up to the root's.
  if (w.api.context(w.ca_store, w.participant.data(), World::Size(w.participant), &context) != 0 ||
      w.api.open_chain(w.ca_store, w.ca_store, w.root_store, 0, 0, &chain) != 0 ||
      w.api.set_chain(chain, context, 1) != 0) {
    state.SkipWithError("chain not built");
    return;
  }
  for (auto _ : state) {
    // Only re-verification of the already built chain is timed, with signatures checked on every
    // call.
    if (w.api.verify_chain(chain, now, 1) != 0) state.SkipWithError("chain not valid");
  }
}
BENCHMARK(BM_VerifyChainNow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

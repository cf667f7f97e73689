// The chain exports of libcertkit.so: building certificate chains over one
// or two stores and validating them, one certificate or a collection.
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/store/certificate_records.h"
#include "certkit/store/store_export.h"
#include "certkit/validation/certificate_chain.h"
#include "certkit/validation/certificate_checks.h"

namespace ck = velt::certkit;
namespace cv = velt::certkit::validation;

namespace {

// Log name passed to every StoreGuard call in this file.
constexpr char kLog[] = "certificate_chain.log";
constexpr int kNoChain = 396;
constexpr int kChainNotBuilt = 322;

}  // namespace

CERTKIT_STORE_EXPORT int OpenCertificateChain(CertkitStore checker, CertkitStore first,
                                              CertkitStore second, int /*reserved*/, int crl_flag,
                                              CertificateChain** chain) {
  // The body runs inside ck::StoreGuard with the checker store and log name, and its return value
  // is the export's result.
  return ck::StoreGuard(checker, kLog, [&] {
    // `chain` is checked before it is written, and then cleared so every later failure leaves the
    // caller with null.
    if (chain == nullptr) return ck::kStoreNullArgument;
    *chain = nullptr;
    if (checker == nullptr) return ck::kStoreNoHandle;
    // nothrow new lets an allocation failure come back as kStoreNoMemory instead of an exception.
    auto* out = new (std::nothrow) CertificateChain;
    if (out == nullptr) return ck::kStoreNoMemory;
    out->checker = checker;
    // `first` and `second` are stored unchecked and may be null.
    out->first = first;
    out->second = second;
    // Any non-zero crl_flag turns CRL use off for this chain.
    out->without_crls = crl_flag != 0;
    *chain = out;
    return 0;
  });
}

CERTKIT_STORE_EXPORT int SetCertificateChain(CertificateChain* chain,
                                             const CertificateContext* certificate, int flag) {
  return ck::StoreGuard(nullptr, kLog, [&] {
    if (chain == nullptr) return kNoChain;
    if (certificate == nullptr) return ck::kStoreNullArgument;
    // flag == 0 becomes the boolean option of BuildChain; any non-zero flag turns it off.
    return cv::BuildChain(*chain, *certificate, flag == 0);
  });
}

CERTKIT_STORE_EXPORT int SetCertificateChainEx(CertificateChain* chain,
                                               const CertificateContext* certificate,
                                               const CertificateContext* ca, const CRLContext* crl,
                                               int /*reserved*/) {
  return ck::StoreGuard(nullptr, kLog, [&] {
    if (chain == nullptr) return kNoChain;
    if (certificate == nullptr || ca == nullptr) return ck::kStoreNullArgument;
    // `crl` may be null; only the certificate and CA are required.
    return cv::SetChain(*chain, *certificate, *ca, crl);
  });
}

CERTKIT_STORE_EXPORT int GetCertificateChain(CertificateChain* chain, CertificateChainView* out) {
  return ck::StoreGuard(nullptr, kLog, [&] {
    if (chain == nullptr) return kNoChain;
    if (out == nullptr) return ck::kStoreNullArgument;
    *out = {};
    if (chain->certificates.empty()) return kChainNotBuilt;
    // The view holds raw pointers into the chain's own objects; they stay valid only while the
    // chain lives and is not rebuilt.
    for (const auto& c : chain->certificates) out->certificates[out->certificate_count++] = c.get();
    for (const auto& c : chain->cross) out->cross[out->cross_count++] = c.get();
    for (const auto& c : chain->crls) out->crls[out->crl_count++] = &c->context;
    return 0;
  });
}

CERTKIT_STORE_EXPORT int VerifyCertificateChain(CertificateChain* chain, const char* time,
                                                int verify_flag) {
  return ck::StoreGuard(nullptr, kLog, [&] {
    if (chain == nullptr) return kNoChain;
    if (time == nullptr) return ck::kStoreNullArgument;
    // Only verify_flag == 1 turns the option on; 2 or any other value counts as off.
    return cv::VerifyChain(*chain, time, verify_flag == 1);
  });
}

CERTKIT_STORE_EXPORT int VerifyFastCertificate(CertificateChain* chain,
                                               const CertificateContext* certificate,
                                               const char* time, int verify_flag) {
  return ck::StoreGuard(nullptr, kLog, [&] {
    if (chain == nullptr) return kNoChain;
    if (certificate == nullptr || time == nullptr) return ck::kStoreNullArgument;
    return cv::VerifyWithChain(*chain, *certificate, time, verify_flag == 1);
  });
}

// Not run through StoreGuard; it only deletes the chain and clears the caller's pointer, so a
// second call returns kNoChain.
CERTKIT_STORE_EXPORT int FreeCertificateChain(CertificateChain** chain) {
  if (chain == nullptr || *chain == nullptr) return kNoChain;
  delete *chain;
  *chain = nullptr;
  return 0;
}

CERTKIT_STORE_EXPORT int GetCACertificateContext(CertkitStore /*checker*/, CertkitStore first,
                                                 CertkitStore second,
                                                 const CertificateContext* certificate,
                                                 CertificateContext** ca) {
  return ck::StoreGuard(first, kLog, [&] {
    if (certificate == nullptr || ca == nullptr) return ck::kStoreNullArgument;
    *ca = nullptr;
    if (first == nullptr) return ck::kStoreNoHandle;
    std::unique_ptr<CertificateContext> found;
    // On success `found` owns the CA context and release hands that ownership to the caller.
    if (const int r = cv::FindCaOf(first, second, *certificate, &found); r != 0) return r;
    *ca = found.release();
    return 0;
  });
}

CERTKIT_STORE_EXPORT int VerifyCertificateCollection(const CertificateCollection* collection,
                                                     CertkitStore first, CertkitStore second,
                                                     int /*reserved*/, int crl_flag,
                                                     const char* time, int verify_flag,
                                                     int* statuses) {
  return ck::StoreGuard(first, kLog, [&] {
    if (collection == nullptr || statuses == nullptr || time == nullptr) {
      return ck::kStoreNullArgument;
    }
    // Every status starts as kCertificateExpired, so entries the loop never reaches still show a
    // failure.
    for (uint32_t i = 0; i < collection->count; ++i) statuses[i] = cv::kCertificateExpired;
    if (collection->count == 0 || collection->contexts[0] == nullptr) return kChainNotBuilt;
    // A local chain built from the collection's first certificate and released when the call
    // returns.
    CertificateChain chain;
    chain.checker = collection->store;
    chain.first = first;
    chain.second = second;
    chain.without_crls = crl_flag != 0;
    if (chain.checker == nullptr) return ck::kStoreNoHandle;
    int r = cv::BuildChain(chain, *collection->contexts[0], false);
    if (r == 0) r = cv::VerifyChain(chain, time, verify_flag == 1);
    statuses[0] = r;
    // A failed first certificate stops the run; the rest keep their preset status.
    if (r != 0) return r;
    int result = 0;
    // Every remaining certificate is checked against the first one's chain; a null entry gets
    // kChainNotBuilt.
    for (uint32_t i = 1; i < collection->count; ++i) {
      const CertificateContext* c = collection->contexts[i];
      statuses[i] =
          c == nullptr ? kChainNotBuilt : cv::VerifyWithChain(chain, *c, time, verify_flag == 1);
      // The result is the first non-zero status in collection order, and later failures still land
      // in `statuses`.
      if (statuses[i] != 0 && result == 0) result = statuses[i];
    }
    return result;
  });
}

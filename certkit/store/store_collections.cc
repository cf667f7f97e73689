// Certificate collections: the recipients' or signers' certificates of a
// message, looked up in one or two stores or parsed from the caller's DERs.
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/store/certificate_records.h"
#include "certkit/store/store_export.h"
#include "certkit/store/store_lookup.h"

namespace ck = velt::certkit;
using ck::Failure;
using ck::Progress;
using ck::StoreGuard;

namespace {

// Every export in this file, including the free and the DER-based variant, logs its progress and
// failures under this one log name.
constexpr char kLog[] = "getCertificateCollection.log";

// The context of `der` in slot `i`: 0, 302 or 347.
int FillSlot(CertificateCollection* collection, uint32_t i, std::string_view der) {
  // Allocated with nothrow, so an allocation failure comes back as a return code for this slot
  // instead of being thrown out to StoreGuard.
  auto* context = new (std::nothrow) CertificateContext;
  if (context == nullptr) return ck::kStoreNoMemory;
  const int r = ck::FillCertificateContext(
      std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()), context);
  // When parsing fails, the context is deleted and the slot keeps whatever it held before, so only
  // a parsed context ever reaches the collection.
  if (r != 0) {
    delete context;
    return r;
  }
  collection->contexts[i] = context;
  return 0;
}

}  // namespace

// Looks up, by key OID, a valid certificate for each of `count` names in `store`, falling back to
// `second_store` when the first lookup fails, and parses each one found into the slot with the
// same index.
CERTKIT_STORE_EXPORT int GetCertificateCollection(CertkitStore store, CertkitStore second_store,
                                                  const char* key_oid, uint32_t count,
                                                  const char* const* names,
                                                  CertificateCollection** collection) {
  return StoreGuard(store, kLog, [&] {
    if (collection == nullptr) return ck::kStoreNullArgument;
    *collection = nullptr;
    if (store == nullptr) return ck::kStoreNoHandle;
    if (names == nullptr || key_oid == nullptr) return ck::kStoreNullArgument;
    // A zero count is reported as too few found, before any collection is allocated.
    if (count < 1) return ck::kStoreTooFewFound;
    Progress(kLog, "Begin...(%x)\n", count);
    // The collection is handed to the caller before the loop runs, so a call that ends with too
    // few found still leaves a partly filled collection for the caller to free.
    CertificateCollection* out = ck::NewCertificateCollection(count, store, second_store);
    if (out == nullptr) return ck::kStoreNoMemory;
    *collection = out;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // A null name leaves its slot empty and is not counted, so that name alone makes the call
      // end with kStoreTooFewFound.
      if (names[i] == nullptr) continue;
      std::string der;
      int r = ck::FindValidByKeyOid(*store, names[i], key_oid, false, &der);
      // Only a failed lookup in the first store leads to the second. A certificate that is found
      // but does not parse is not looked up again.
      if (r != 0 && second_store != nullptr) {
        r = ck::FindValidByKeyOid(*second_store, names[i], key_oid, false, &der);
      }
      if (r == 0 && FillSlot(out, i, der) == 0) ++found;
      Progress(kLog, "%i DName=%p : CertInfo=%p", static_cast<int>(i),
               static_cast<const void*>(names[i]), static_cast<void*>(out->contexts[i]));
    }
    // Success needs every slot filled. For example, count 3 with 2 found gives kStoreTooFewFound,
    // while the caller still holds a collection with two contexts.
    const int r = found < count ? ck::kStoreTooFewFound : 0;
    Progress(kLog, "End...err=%i", r);
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: getCertificateCollection Error # %i : %i\n", found, r);
    }
    return r;
  });
}

// Builds a collection by parsing the caller's DER blobs directly, with no store lookup. `store` is
// only recorded in the collection and named in the guard's failure line.
CERTKIT_STORE_EXPORT int GetCertificateCollectionEx(CertkitStore store, uint32_t count,
                                                    const uint8_t* const* ders,
                                                    const uint32_t* lengths,
                                                    CertificateCollection** collection) {
  return StoreGuard(store, kLog, [&] {
    if (collection == nullptr || ders == nullptr || lengths == nullptr) {
      return ck::kStoreNullArgument;
    }
    *collection = nullptr;
    if (count < 1) return ck::kStoreTooFewFound;
    CertificateCollection* out = ck::NewCertificateCollection(count, store, nullptr);
    if (out == nullptr) return ck::kStoreNoMemory;
    // Handed out before it is filled: a certificate that does not parse
    // leaves the caller a partly filled collection to release as usual.
    *collection = out;
    for (uint32_t i = 0; i < count; ++i) {
      // A null DER pointer stops the loop at that index with kStoreTooSmall and leaves the later
      // slots unfilled.
      if (ders[i] == nullptr) return ck::kStoreTooSmall;
      const int r =
          FillSlot(out, i, std::string_view(reinterpret_cast<const char*>(ders[i]), lengths[i]));
      // The first certificate that fails ends the call with its parse code. Slots filled before it
      // stay filled.
      if (r != 0) return r;
    }
    return 0;
  });
}

// A null collection counts as zero rather than an error. The count is the number of slots
// requested, not the number filled.
CERTKIT_STORE_EXPORT int GetCertificateCollectionCount(const CertificateCollection* collection) {
  return collection == nullptr ? 0 : static_cast<int>(collection->count);
}

// Takes the caller's pointer by address so it can be set to null after the release; a second call
// then returns kStoreNoHandle.
CERTKIT_STORE_EXPORT int FreeCertificateCollection(CertificateCollection** collection) {
  return StoreGuard(nullptr, kLog, [&] {
    if (collection == nullptr || *collection == nullptr) return ck::kStoreNoHandle;
    ck::DeleteCertificateCollection(*collection);
    *collection = nullptr;
    return 0;
  });
}

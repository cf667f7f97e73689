// Reports on certificates and CRLs: those of a store folder and those given
// in memory, in the records of trustcli_exports.h.
#include <algorithm>
#include <cstring>
#include <vector>

#include "trustcli/client_context.h"
#include "trustcli/guard.h"
#include "trustcli/store_access.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

// Class used for the search when the caller gives no algorithm OID; GetCertificateInfo replaces it
// with the masked class of a given OID.
constexpr uint32_t kSignatureClass = 0x2000;
// Capacity of one record's body; it sizes each fetch buffer in GetCertificateInfo and bounds the
// DER that FillCertInfo copies.
constexpr uint32_t kBodyField = sizeof(CertInfoRecord::body);

// Fills `record` in the order subject, issuer, validity, distribution
// point, key, serial, issuer serial, body; the first failure ends it.
void FillCertInfo(CertkitStore store, const uint8_t* der, uint32_t length, CertInfoRecord* record) {
  // Zeroing first means a record left by a throwing Check holds only the fields filled before it,
  // and the rest stay empty.
  std::memset(record, 0, sizeof *record);
  // One scratch buffer takes the common name of both subject and issuer and is then discarded;
  // only the structured names land in the record.
  char common_name[CERTKIT_NAME_FIELD] = {};
  Check(GetCertSubjectInfo(store, der, length, common_name, record->subject));
  Check(GetCertIssuerInfo(store, der, length, common_name, record->issuer));
  Check(GetCertValidInfo(store, der, length, record->valid_from, record->valid_to));
  // Only the first address is kept; crl_address is fetched because the call fills both, then
  // dropped.
  char address[CERTKIT_ADDRESS_FIELD] = {}, crl_address[CERTKIT_ADDRESS_FIELD] = {};
  Check(GetDistributionPoint(store, der, length, address, crl_address));
  CopyText(address, record->distribution_point, sizeof record->distribution_point);
  char oid[CERTKIT_OID_FIELD] = {};
  // The length fields are in-out: each is set to its field's capacity before the call, and the
  // call leaves the number of bytes it wrote.
  record->public_key_length = sizeof record->public_key;
  Check(GetCertSubjectKey(store, der, length, record->public_key, oid, &record->public_key_length));
  CopyText(oid, record->key_alg_oid, sizeof record->key_alg_oid);
  record->serial_length = sizeof record->serial;
  Check(GetCertSubjectNumber(store, der, length, record->serial, &record->serial_length));
  record->issuer_serial_length = sizeof record->issuer_serial;
  Check(GetCertIssuerNumber(store, der, length, record->issuer_serial,
                            &record->issuer_serial_length));
  // Checked after all parsing calls, so a DER longer than the body field fails with
  // kCertificateDamaged instead of being cut.
  if (length > kBodyField) throw TrustError{kCertificateDamaged};
  std::memcpy(record->body, der, length);
  record->body_length = length;
}

// One search of the folder: counts with null arrays, else fetches up to
// `*count` certificates.
int Search(CertkitStore store, Folder folder, const std::string& group, uint32_t alg_class,
           uint32_t* count, uint8_t* const* bodies, uint32_t* lengths) {
  // The owner's and the local folders search by group and algorithm class; every other folder goes
  // through the CA search, which takes no class.
  if (folder == Folder::kMy || folder == Folder::kLocal) {
    return GetGroupCertificate(store, group.c_str(), nullptr, 0, alg_class, nullptr, 1, 0, count,
                               bodies, lengths);
  }
  return GetGroupCA(store, group.c_str(), nullptr, 1, count, bodies, lengths);
}

}  // namespace
}  // namespace velt::trustcli

namespace tc = velt::trustcli;

TRUSTCLI_EXPORT int GetCertificateInfo(ClientContext* context, int selector, const char* name,
                                       const char* alg_oid, uint32_t* count,
                                       CertInfoRecord* records) {
  if (context == nullptr) return tc::kNotInitialised;
  if (count == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    // The count passed in is the capacity of `records`: another thread may
    // add a certificate between the counting call and this one.
    const uint32_t capacity = records != nullptr ? *count : 0;
    *count = 0;
    uint32_t alg_class = tc::kSignatureClass;
    if (alg_oid != nullptr) {
      uint32_t alg_id = 0;
      tc::Check(CSPOIDtoAlgId(alg_oid, &alg_id));
      // Only the bits under 0xE000 are kept as the search class; an OID the conversion rejects
      // ends the call through Check.
      alg_class = alg_id & 0xE000;
    }
    const tc::Folder folder = tc::FolderOfSelector(selector);
    std::string group;
    // The owner's folder is searched under the context's own name, copied under the mutex; other
    // folders need `name`, and a null one returns kNullArgument with *count already zeroed.
    if (folder == tc::Folder::kMy) {
      std::lock_guard<std::mutex> lock(context->mu);
      group = context->owner_name;
    } else {
      if (name == nullptr) return tc::kNullArgument;
      group = name;
    }
    tc::FolderStore store(*context, folder);
    uint32_t total = 0;
    // First pass counts only: with null arrays Search writes the number found into `total`.
    tc::Check(tc::Search(store.get(), folder, group, alg_class, &total, nullptr, nullptr));
    // A pure count query (null records or zero capacity) or an empty folder returns the total
    // without fetching, e.g. records null and 5 found gives *count 5.
    if (total == 0 || records == nullptr || capacity == 0) {
      *count = total;
      return 0;
    }
    // Fetches at most what both the folder and the caller's array hold, e.g. 5 found with capacity
    // 3 gives 3 buffers.
    uint32_t wanted = std::min(total, capacity);
    // Each certificate gets its own buffer of the body field's size, and each length starts at
    // that size as the capacity Search may write into.
    std::vector<std::vector<uint8_t>> bodies(wanted, std::vector<uint8_t>(tc::kBodyField));
    std::vector<uint8_t*> pointers(wanted);
    std::vector<uint32_t> lengths(wanted, tc::kBodyField);
    for (uint32_t i = 0; i < wanted; ++i) pointers[i] = bodies[i].data();
    tc::Check(tc::Search(store.get(), folder, group, alg_class, &wanted, pointers.data(),
                         lengths.data()));
    // The second search may report another number than was asked for, so filling is capped by the
    // buffers actually made and by the caller's capacity.
    const uint32_t filled = std::min({wanted, capacity, static_cast<uint32_t>(bodies.size())});
    for (uint32_t i = 0; i < filled; ++i) {
      tc::FillCertInfo(store.get(), bodies[i].data(), lengths[i], &records[i]);
    }
    *count = std::max(total, filled);
    return 0;
  });
}

TRUSTCLI_EXPORT int GetCRLInfo(ClientContext* context, int selector, const char* issuer,
                               uint8_t* out, uint32_t* length) {
  if (context == nullptr) return tc::kNotInitialised;
  if (issuer == nullptr || length == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    // The selector picks the folder whose store is opened for this one call; out and length go
    // straight to GetCurrentCRL.
    tc::FolderStore store(*context, tc::FolderOfSelector(selector));
    return GetCurrentCRL(store.get(), issuer, out, length);
  });
}

TRUSTCLI_EXPORT int GetArchCertInfo(void*, const uint8_t* body, uint32_t length,
                                    CertInfoRecord* record) {
  if (record == nullptr || body == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] {
    // Records given in memory are parsed against a CheckerStore rather than a folder, so no
    // context is needed and the first argument is ignored.
    tc::CheckerStore store(0);
    tc::FillCertInfo(store.get(), body, length, record);
    return 0;
  });
}

TRUSTCLI_EXPORT int GetArchCRLInfo(void*, const uint8_t* body, uint32_t length,
                                   CrlInfoRecord* record) {
  if (record == nullptr || body == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] {
    // Zeroed first so the fields after a failing step stay empty.
    std::memset(record, 0, sizeof *record);
    tc::CheckerStore store(0);
    tc::Check(GetCRLUpDates(store.get(), body, length, record->this_update, record->next_update));
    tc::Check(GetCRLnumber(store.get(), body, length, &record->number));
    tc::Check(GetCRLIssuerInfo(store.get(), body, length, record->issuer));
    tc::Check(GetCRLalterName(store.get(), body, length, record->alternative_name,
                              sizeof record->alternative_name));
    // In-out length as in FillCertInfo: capacity in, bytes written out.
    record->issuer_serial_length = sizeof record->issuer_serial;
    tc::Check(GetCRLIssuerNumber(store.get(), body, length, record->issuer_serial,
                                 &record->issuer_serial_length));
    return 0;
  });
}

TRUSTCLI_EXPORT int GetArchCertificate(ClientContext* context, void*, const char* alg_oid, void*,
                                       void*, uint32_t* count, void*, void*) {
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    if (alg_oid != nullptr) {
      uint32_t alg_id = 0;
      tc::Check(CSPOIDtoAlgId(alg_oid, &alg_id));
      // An OID that converts to algorithm id zero is refused with 305 before the count is touched.
      if (alg_id == 0) return 305;
    }
    // There is no archive search: nothing is found.
    if (count != nullptr) *count = 0;
    return 0;
  });
}

// There is nothing to query: with a context it reports zero entries and returns 0, as
// GetCertificateAltName does below.
TRUSTCLI_EXPORT int GetCertificatePolicy(ClientContext* context, void*, void*, uint32_t* count) {
  if (context == nullptr) return tc::kNotInitialised;
  if (count != nullptr) *count = 0;
  return 0;
}

TRUSTCLI_EXPORT int GetCertificateAltName(ClientContext* context, void*, void*, uint32_t* count) {
  if (context == nullptr) return tc::kNotInitialised;
  if (count != nullptr) *count = 0;
  return 0;
}

// The inspection and single-check exports of libcertkit.so: each checks its
// arguments, runs the inspection or check and writes its outputs only
// within their fields.
#include <cstring>
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/der/time_text.h"
#include "certkit/store/certificate_records.h"
#include "certkit/store/store_export.h"
#include "certkit/validation/certificate_checks.h"
#include "certkit/validation/inspection.h"

namespace ck = velt::certkit;
namespace cv = velt::certkit::validation;
using ck::StoreGuard;

namespace {

// The log name that every Checked call hands to StoreGuard.
constexpr char kLog[] = "certificate_check.log";

// A null pointer becomes an empty span whatever the length, so no span over address zero reaches a
// parser; a non-null pointer is taken with the length as given.
std::span<const uint8_t> Bytes(const uint8_t* data, uint32_t length) {
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, length);
}

// Copies `text` and its NUL into a field of `size` bytes: 347 when it does
// not fit (nothing written). A null field is skipped.
int PutText(std::string_view text, char* field, size_t size) {
  // A null field counts as written and returns 0, even when size is 0.
  if (field == nullptr) return 0;
  // The text and its NUL must fit. A 22-character text needs 23 bytes, so a 16-byte field refuses
  // it and nothing is written. A size of 0 refuses even an empty text.
  if (text.size() + 1 > size) return ck::kStoreTooSmall;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return 0;
}

// Whether `bytes` read as a text: no NUL or other control character.
bool IsText(std::span<const uint8_t> bytes) {
  // Only bytes below 0x20 and the byte 0x7F fail. Bytes from 0x80 up pass, so UTF-8 sequences
  // count as text, and an empty value is text too.
  for (uint8_t b : bytes) {
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The provider of a store for the signature and key checks.
int ProviderOf(const CertStore* store, uintptr_t* prov) {
  // store is dereferenced without a null check; every caller runs inside Checked, which refuses a
  // null store first.
  if (store->prov == 0) return ck::kStoreNoProvider;
  *prov = store->prov;
  return 0;
}

template <typename F>
int Checked(const CertStore* store, F&& body) {
  // Every export that takes a store runs its body through StoreGuard with kLog; a null store gives
  // kStoreNoHandle without running the body.
  return StoreGuard(store, kLog, [&] { return store == nullptr ? ck::kStoreNoHandle : body(); });
}

// read parses the DER into a NameText, and the common name is written before the full name. If the
// full name does not fit, the common name is already written; a common name that does not fit
// leaves both fields untouched. A null field is skipped.
int NameInfo(int (*read)(std::span<const uint8_t>, cv::NameText*), const uint8_t* der,
             uint32_t length, char* common_name, char* name) {
  cv::NameText text;
  if (const int r = read(Bytes(der, length), &text); r != 0) return r;
  if (const int r = PutText(text.common_name, common_name, CERTKIT_NAME_FIELD); r != 0) return r;
  return PutText(text.name, name, CERTKIT_NAME_FIELD);
}

}  // namespace

CERTKIT_STORE_EXPORT int GetCertificateContext(CertkitStore store, const uint8_t* der,
                                               uint32_t length, CertificateContext** context) {
  return Checked(store, [&] {
    // *context is cleared before anything can fail, so it is null on every later failure. On
    // success it owns a new CertificateContext that ReleaseCertificateContext must free.
    if (context == nullptr) return ck::kStoreNullArgument;
    *context = nullptr;
    // nothrow new turns an allocation failure into kStoreNoMemory instead of an exception leaving
    // the export.
    auto* out = new (std::nothrow) CertificateContext;
    if (out == nullptr) return ck::kStoreNoMemory;
    if (const int r = ck::FillCertificateContext(Bytes(der, length), out); r != 0) {
      delete out;
      return r;
    }
    *context = out;
    return 0;
  });
}

// Takes no store, so it runs outside Checked. Deleting a null *context does nothing, and clearing
// the pointer makes a second release harmless.
CERTKIT_STORE_EXPORT int ReleaseCertificateContext(CertificateContext** context) {
  if (context == nullptr) return ck::kStoreNullArgument;
  delete *context;
  *context = nullptr;
  return 0;
}

CERTKIT_STORE_EXPORT int GetCRLContext(CertkitStore store, const uint8_t* der, uint32_t length,
                                       CRLContext** context) {
  return Checked(store, [&] {
    if (context == nullptr) return ck::kStoreNullArgument;
    *context = nullptr;
    // The {} value-initializes the context, so on failure ReleaseCrlContextCopy finds zeroed
    // members wherever FillCrlContext did not reach.
    auto* out = new (std::nothrow) CRLContext{};
    if (out == nullptr) return ck::kStoreNoMemory;
    if (const int r = ck::FillCrlContext(Bytes(der, length), out); r != 0) {
      // The copy is released before the delete because a failed fill may already have set some
      // members.
      ck::ReleaseCrlContextCopy(out);
      delete out;
      return r;
    }
    *context = out;
    return 0;
  });
}

CERTKIT_STORE_EXPORT int ReleaseCRLContext(CRLContext** context) {
  if (context == nullptr) return ck::kStoreNullArgument;
  // The copy is released only for a non-null context; deleting a null pointer does nothing.
  if (*context != nullptr) ck::ReleaseCrlContextCopy(*context);
  delete *context;
  *context = nullptr;
  return 0;
}

CERTKIT_STORE_EXPORT int GetCertSubjectInfo(CertkitStore store, const uint8_t* der, uint32_t length,
                                            char* common_name, char* name) {
  return Checked(store, [&] { return NameInfo(cv::CertSubject, der, length, common_name, name); });
}

CERTKIT_STORE_EXPORT int GetCertIssuerInfo(CertkitStore store, const uint8_t* der, uint32_t length,
                                           char* common_name, char* name) {
  return Checked(store, [&] { return NameInfo(cv::CertIssuer, der, length, common_name, name); });
}

CERTKIT_STORE_EXPORT int GetCertValidInfo(CertkitStore store, const uint8_t* der, uint32_t length,
                                          char* not_before, char* not_after) {
  return Checked(store, [&] {
    std::string from, to;
    if (const int r = cv::CertValidity(Bytes(der, length), &from, &to); r != 0) return r;
    // not_before is written first; a not_after that does not fit leaves not_before written and
    // returns kStoreTooSmall.
    if (const int r = PutText(from, not_before, CERTKIT_TIME_FIELD); r != 0) return r;
    return PutText(to, not_after, CERTKIT_TIME_FIELD);
  });
}

CERTKIT_STORE_EXPORT int GetCertSubjectKey(CertkitStore store, const uint8_t* der, uint32_t length,
                                           uint8_t* key, char* algorithm, uint32_t* key_length) {
  return Checked(store, [&] {
    std::vector<uint8_t> blob;
    std::string oid;
    if (const int r = cv::CertPublicKey(Bytes(der, length), &blob, &oid); r != 0) return r;
    // The algorithm OID goes into a CERTKIT_OID_FIELD text before the key bytes go out through
    // CopyOut with key_length. An OID that does not fit stops the call before any key byte is
    // written.
    if (const int r = PutText(oid, algorithm, CERTKIT_OID_FIELD); r != 0) return r;
    return ck::CopyOut(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                       key, key_length);
  });
}

CERTKIT_STORE_EXPORT int GetCertSubjectNumber(CertkitStore store, const uint8_t* der,
                                              uint32_t length, uint8_t* out, uint32_t* out_length) {
  return Checked(store, [&] {
    std::vector<uint8_t> serial;
    // The serial bytes as CertSerial reads them, copied out through CopyOut. The tests pass the
    // capacity in *out_length and read the written length back from it.
    if (const int r = cv::CertSerial(Bytes(der, length), &serial); r != 0) return r;
    return ck::CopyOut(
        std::string_view(reinterpret_cast<const char*>(serial.data()), serial.size()), out,
        out_length);
  });
}

CERTKIT_STORE_EXPORT int GetCertIssuerNumber(CertkitStore store, const uint8_t* der,
                                             uint32_t length, uint8_t* out, uint32_t* out_length) {
  return Checked(store, [&] {
    std::vector<uint8_t> key_id;
    // Returns the bytes CertIssuerKeyId reads, through the same CopyOut as the serial.
    if (const int r = cv::CertIssuerKeyId(Bytes(der, length), &key_id); r != 0) return r;
    return ck::CopyOut(
        std::string_view(reinterpret_cast<const char*>(key_id.data()), key_id.size()), out,
        out_length);
  });
}

CERTKIT_STORE_EXPORT int GetDistributionPoint(CertkitStore store, const uint8_t* der,
                                              uint32_t length, char* authority_address,
                                              char* crl_address) {
  return Checked(store, [&] {
    cv::DistributionAddresses addresses;
    if (const int r = cv::CertDistributionAddresses(Bytes(der, length), &addresses); r != 0) {
      return r;
    }
    // Each address is optional: an absent one leaves its field untouched rather than writing an
    // empty text. An authority address that does not fit stops the call before the CRL address.
    if (addresses.authority) {
      if (const int r = PutText(*addresses.authority, authority_address, CERTKIT_ADDRESS_FIELD)) {
        return r;
      }
    }
    return addresses.crl ? PutText(*addresses.crl, crl_address, CERTKIT_ADDRESS_FIELD) : 0;
  });
}

CERTKIT_STORE_EXPORT int GetCertIssuerPolicy(CertkitStore store, const uint8_t* der,
                                             uint32_t length, uint32_t* count, char* oids,
                                             char* cps, char* notice_organizations,
                                             char* notice_texts, uint32_t field_size) {
  return Checked(store, [&] {
    // *count is both in and out: the caller's slot capacity going in, the number of policies found
    // coming out.
    if (count == nullptr) return ck::kStoreNullArgument;
    std::vector<cv::Policy> policies;
    if (const int r = cv::CertPolicies(Bytes(der, length), &policies); r != 0) return r;
    const uint32_t slots = *count;
    *count = static_cast<uint32_t>(policies.size());
    if (policies.size() > slots) return ck::kStoreTooSmall;
    // The two notice arrays go together.
    const bool notices = notice_organizations != nullptr && notice_texts != nullptr;
    // Slot i of every array starts at i times field_size, so each array given must hold *count
    // slots of that size. A text that does not fit ends the loop, with the earlier slots and
    // fields already written.
    for (size_t i = 0; i < policies.size(); ++i) {
      const size_t at = i * field_size;
      const cv::Policy& p = policies[i];
      // A null oids or cps array is skipped by PutText.
      int r = PutText(p.oid, oids == nullptr ? nullptr : oids + at, field_size);
      if (r == 0) r = PutText(p.cps, cps == nullptr ? nullptr : cps + at, field_size);
      if (r == 0 && notices) {
        r = PutText(p.notice_organization, notice_organizations + at, field_size);
        if (r == 0) r = PutText(p.notice_text, notice_texts + at, field_size);
      }
      if (r != 0) return r;
    }
    return 0;
  });
}

CERTKIT_STORE_EXPORT int GetCertAltName(CertkitStore store, const uint8_t* der, uint32_t length,
                                        uint32_t* count, char* kinds, char* values) {
  return Checked(store, [&] {
    // Unlike the policy export, all three pointers are required here.
    if (count == nullptr || kinds == nullptr || values == nullptr) return ck::kStoreNullArgument;
    std::vector<cv::OtherName> names;
    if (const int r = cv::CertOtherNames(Bytes(der, length), &names); r != 0) return r;
    // slots is the caller's capacity. written counts only the names actually put out, so a skipped
    // name takes no slot and is not counted.
    const uint32_t slots = *count;
    uint32_t written = 0;
    // For the test's 300-byte value, the 301 bytes with the NUL exceed the slot and the name is
    // passed over.
    for (const cv::OtherName& name : names) {
      // A value that is no text, or longer than its slot, is skipped as
      // one over the size limit is: never cut, never written past.
      if (!IsText(name.value) || name.value.size() + 1 > CERTKIT_ALT_NAME_FIELD ||
          name.type_id.size() + 1 > CERTKIT_ALT_KIND_FIELD) {
        continue;
      }
      // If another fitting name comes when every slot is used, the call gives kStoreTooSmall;
      // *count still holds the caller's capacity, and the slots hold the names written so far.
      if (written == slots) return ck::kStoreTooSmall;
      // The size checks above guarantee both texts fit, so the results of these PutText calls need
      // no checking.
      PutText(name.type_id, kinds + written * CERTKIT_ALT_KIND_FIELD, CERTKIT_ALT_KIND_FIELD);
      PutText(std::string_view(reinterpret_cast<const char*>(name.value.data()), name.value.size()),
              values + written * CERTKIT_ALT_NAME_FIELD, CERTKIT_ALT_NAME_FIELD);
      ++written;
    }
    *count = written;
    return 0;
  });
}

CERTKIT_STORE_EXPORT int GetCRLnumber(CertkitStore store, const uint8_t* der, uint32_t length,
                                      uint32_t* number) {
  return Checked(store, [&] {
    if (number == nullptr) return ck::kStoreNullArgument;
    return cv::CrlNumber(Bytes(der, length), number);
  });
}

CERTKIT_STORE_EXPORT int GetCRLUpDates(CertkitStore store, const uint8_t* der, uint32_t length,
                                       char* this_update, char* next_update) {
  return Checked(store, [&] {
    std::string from, to;
    // A CRL without nextUpdate gives an empty to, which is written as a lone NUL, as the tests
    // expect.
    if (const int r = cv::CrlUpdates(Bytes(der, length), &from, &to); r != 0) return r;
    if (const int r = PutText(from, this_update, CERTKIT_TIME_FIELD); r != 0) return r;
    return PutText(to, next_update, CERTKIT_TIME_FIELD);
  });
}

CERTKIT_STORE_EXPORT int GetCRLIssuerInfo(CertkitStore store, const uint8_t* der, uint32_t length,
                                          char* name) {
  return Checked(store, [&] {
    cv::NameText text;
    if (const int r = cv::CrlIssuer(Bytes(der, length), &text); r != 0) return r;
    // Only the full issuer name is put out; the common name in the NameText is not.
    return PutText(text.name, name, CERTKIT_NAME_FIELD);
  });
}

CERTKIT_STORE_EXPORT int GetCRLIssuerNumber(CertkitStore store, const uint8_t* der, uint32_t length,
                                            uint8_t* out, uint32_t* out_length) {
  return Checked(store, [&] {
    std::vector<uint8_t> key_id;
    if (const int r = cv::CrlIssuerKeyId(Bytes(der, length), &key_id); r != 0) return r;
    return ck::CopyOut(
        std::string_view(reinterpret_cast<const char*>(key_id.data()), key_id.size()), out,
        out_length);
  });
}

CERTKIT_STORE_EXPORT int GetCRLalterName(CertkitStore store, const uint8_t* der, uint32_t length,
                                         char* name, uint32_t name_size) {
  return Checked(store, [&] {
    // name is required and name_size is the caller's field size; an empty text writes a lone NUL.
    if (name == nullptr) return ck::kStoreNullArgument;
    std::string text;
    if (const int r = cv::CrlAlternativeName(Bytes(der, length), &text); r != 0) return r;
    return PutText(text, name, name_size);
  });
}

CERTKIT_STORE_EXPORT int GetSerialNumberFromCRL(CertkitStore store, const uint8_t* der,
                                                uint32_t length, uint32_t* count, char* dates,
                                                uint8_t* serials, uint32_t* serial_lengths) {
  return Checked(store, [&] {
    // *count works as in the policy export: capacity in, number of entries out, set before the
    // remaining checks.
    if (count == nullptr) return ck::kStoreNullArgument;
    std::vector<cv::RevokedEntry> entries;
    if (const int r = cv::CrlEntries(Bytes(der, length), &entries); r != 0) return r;
    const uint32_t slots = *count;
    *count = static_cast<uint32_t>(entries.size());
    const bool with_serials = serials != nullptr && serial_lengths != nullptr;
    // With neither dates nor both serial arrays, or with no entries, the call only reports the
    // count and returns 0, so a caller can size its buffers first.
    if ((dates == nullptr && !with_serials) || entries.empty()) return 0;
    // The capacity check comes before any slot is written: two entries with count 1 give
    // kStoreTooSmall and leave the buffers as they were.
    if (entries.size() > slots) return ck::kStoreTooSmall;
    for (size_t i = 0; i < entries.size(); ++i) {
      const cv::RevokedEntry& e = entries[i];
      if (dates != nullptr) {
        if (const int r = PutText(e.date, dates + i * CERTKIT_TIME_FIELD, CERTKIT_TIME_FIELD)) {
          return r;
        }
      }
      if (with_serials) {
        // A serial longer than its slot stops the loop partway, with the earlier entries already
        // written.
        if (e.serial.size() > CERTKIT_SERIAL_FIELD) return ck::kStoreTooSmall;
        // Serials are raw bytes without a terminator, so each one's length goes into
        // serial_lengths[i].
        std::memcpy(serials + i * CERTKIT_SERIAL_FIELD, e.serial.data(), e.serial.size());
        serial_lengths[i] = static_cast<uint32_t>(e.serial.size());
      }
    }
    return 0;
  });
}

CERTKIT_STORE_EXPORT int CrtVerifyTimeValidity(CertkitStore store, const char* time,
                                               const uint8_t* der, uint32_t length) {
  return Checked(store, [&] {
    // The time text is passed on as given; CheckTimeValidity decides whether it is a time text at
    // all.
    if (time == nullptr) return ck::kStoreNullArgument;
    return cv::CheckTimeValidity(Bytes(der, length), time);
  });
}

CERTKIT_STORE_EXPORT int CRLVerifyTimeValidity(CertkitStore store, const char* time,
                                               const uint8_t* der, uint32_t length) {
  return Checked(store, [&] {
    if (time == nullptr) return ck::kStoreNullArgument;
    return cv::CheckCrlTimeValidity(Bytes(der, length), time);
  });
}

CERTKIT_STORE_EXPORT int CrtCompareCRL(CertkitStore store, const uint8_t* first,
                                       uint32_t first_length, const uint8_t* second,
                                       uint32_t second_length, int* order) {
  return Checked(store, [&] {
    // The tests see 1 when the first CRL has the later thisUpdate and number, -1 the other way
    // round, and 1 for two equal CRLs.
    if (order == nullptr) return ck::kStoreNullArgument;
    return cv::CompareCrls(Bytes(first, first_length), Bytes(second, second_length), order);
  });
}

CERTKIT_STORE_EXPORT int CrtVerifyCRLRevocation(CertkitStore store, const uint8_t* certificate,
                                                uint32_t certificate_length, const uint8_t* crl,
                                                uint32_t crl_length) {
  return Checked(store, [&] {
    return cv::CheckRevocation(Bytes(certificate, certificate_length), Bytes(crl, crl_length));
  });
}

CERTKIT_STORE_EXPORT int CrtGetRevocationReason(CertkitStore store, const uint8_t* certificate,
                                                uint32_t certificate_length, const uint8_t* crl,
                                                uint32_t crl_length, uint32_t* reason,
                                                char* revocation_date, char* invalidity_date) {
  return Checked(store, [&] {
    // reason is required, while either date field may be null and is then skipped. A certificate
    // the CRL does not list gets reason 0 and empty dates, as the tests expect.
    if (reason == nullptr) return ck::kStoreNullArgument;
    cv::RevocationDetails details;
    if (const int r = cv::RevocationReason(Bytes(certificate, certificate_length),
                                           Bytes(crl, crl_length), &details);
        r != 0) {
      return r;
    }
    *reason = details.reason;
    if (const int r = PutText(details.revocation_date, revocation_date, CERTKIT_TIME_FIELD)) {
      return r;
    }
    return PutText(details.invalidity_date, invalidity_date, CERTKIT_TIME_FIELD);
  });
}

CERTKIT_STORE_EXPORT int CrtVerifySubjectCertificate(CertkitStore store, const uint8_t* certificate,
                                                     uint32_t certificate_length, const uint8_t* ca,
                                                     uint32_t ca_length) {
  return Checked(store, [&] {
    return cv::CheckIssuedBy(Bytes(certificate, certificate_length), Bytes(ca, ca_length));
  });
}

CERTKIT_STORE_EXPORT int CrptVerifyCertificateSignature(CertkitStore store,
                                                        const uint8_t* certificate,
                                                        uint32_t certificate_length,
                                                        const uint8_t* ca, uint32_t ca_length) {
  return Checked(store, [&] {
    uintptr_t prov = 0;
    // Signature checks need the store's provider; a store opened without one gives
    // kStoreNoProvider before any parsing.
    if (const int r = ProviderOf(store, &prov); r != 0) return r;
    return cv::CheckCertificateSignature(prov, Bytes(certificate, certificate_length),
                                         Bytes(ca, ca_length));
  });
}

CERTKIT_STORE_EXPORT int CrptVerifyCRLSignature(CertkitStore store, const uint8_t* crl,
                                                uint32_t crl_length, const uint8_t* ca,
                                                uint32_t ca_length) {
  return Checked(store, [&] {
    uintptr_t prov = 0;
    if (const int r = ProviderOf(store, &prov); r != 0) return r;
    return cv::CheckCrlSignature(prov, Bytes(crl, crl_length), Bytes(ca, ca_length));
  });
}

CERTKIT_STORE_EXPORT int CrptVerifyRootSignature(CertkitStore store, const uint8_t* certificate,
                                                 uint32_t certificate_length) {
  return Checked(store, [&] {
    uintptr_t prov = 0;
    if (const int r = ProviderOf(store, &prov); r != 0) return r;
    return cv::CheckRootSignature(prov, Bytes(certificate, certificate_length));
  });
}

CERTKIT_STORE_EXPORT int CrtVerifyIsRoot(CertkitStore store, const uint8_t* certificate,
                                         uint32_t certificate_length) {
  // Unlike the signature checks, the root check takes no provider.
  return Checked(store, [&] { return cv::CheckIsRoot(Bytes(certificate, certificate_length)); });
}

CERTKIT_STORE_EXPORT int CrtVerifyIsCA(CertkitStore store, const uint8_t* certificate,
                                       uint32_t certificate_length, int* path_length) {
  return Checked(store, [&] {
    std::optional<uint32_t> constraint;
    // constraint is read even when the check fails, and path_length, when given, is written either
    // way.
    const int r = cv::CheckIsCa(Bytes(certificate, certificate_length), &constraint);
    // A missing constraint, or one above 0x7FFFFFFF that an int cannot hold, is reported as -1;
    // the CA made with path length 0 gives 0.
    if (path_length != nullptr) {
      *path_length = constraint && *constraint <= 0x7FFFFFFF ? static_cast<int>(*constraint) : -1;
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int CrtKeyCompare(CertkitStore store, const uint8_t* certificate,
                                       uint32_t certificate_length, uint32_t* key_spec) {
  return Checked(store, [&] {
    // key_spec is required and goes to CompareWithOwnKey along with the store's provider.
    if (key_spec == nullptr) return ck::kStoreNullArgument;
    uintptr_t prov = 0;
    if (const int r = ProviderOf(store, &prov); r != 0) return r;
    return cv::CompareWithOwnKey(prov, Bytes(certificate, certificate_length), key_spec);
  });
}

CERTKIT_STORE_EXPORT int GetTime(char* out) {
  // Takes no store: writes the current time from std::time as a time text into CERTKIT_TIME_FIELD
  // bytes.
  if (out == nullptr) return ck::kStoreNullArgument;
  return PutText(ck::TimeTextOf(std::time(nullptr)), out, CERTKIT_TIME_FIELD);
}

CERTKIT_STORE_EXPORT int GetTimePlusHour(char* out, int hours) {
  if (out == nullptr) return ck::kStoreNullArgument;
  // TimeTextPlusHours gives nothing when the sum leaves the years 0001 to 9999 or the text is not
  // a real time; that case becomes kBadTime.
  const auto text = ck::TimeTextPlusHours(ck::TimeTextOf(std::time(nullptr)), hours);
  return text ? PutText(*text, out, CERTKIT_TIME_FIELD) : cv::kBadTime;
}

CERTKIT_STORE_EXPORT int SetTimePlusHour(char* text, int hours) {
  if (text == nullptr) return ck::kStoreNullArgument;
  // strnlen stops after CERTKIT_TIME_FIELD bytes, so text is read no further than one field even
  // without a NUL. The sum then replaces it in place: 20240131230000Z plus 1 gives
  // 20240201000000Z.
  const auto sum =
      ck::TimeTextPlusHours(std::string_view(text, strnlen(text, CERTKIT_TIME_FIELD)), hours);
  return sum ? PutText(*sum, text, CERTKIT_TIME_FIELD) : cv::kBadTime;
}

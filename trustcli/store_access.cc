/*
 * Holds small helpers that the store and state exports share. Each helper turns a certkit failure
 * into a thrown TrustError, through Check or a direct throw, which the export's Guard then
 * converts into a code. Buffers for the CRL and the issuer certificate are sized first and then
 * cut to the length certkit reports. Text outputs stay within their fixed fields: Now is bounded
 * with strnlen, and CopyText refuses text that will not fit.
 */
#include "trustcli/store_access.h"

#include <cstring>

#include "trustcli/guard.h"

namespace velt::trustcli {

Folder FolderOfSelector(int selector) {
  switch (selector) {
    case 1:
      return Folder::kMy;
    case 2:
      return Folder::kCa;
    case 3:
      return Folder::kRoot;
    case 4:
      return Folder::kLocal;
    default:
      // An unknown selector never reaches a store; it becomes 320.
      throw TrustError{kStoreOpenFailed};
  }
}

Bytes ReadCurrentCrl(CertkitStore store, const std::string& issuer) {
  uint32_t length = 0;
  const int r = GetCurrentCRL(store, issuer.c_str(), nullptr, &length);
  // A 347 from the size query is tolerated, since only the length matters here. A zero length then
  // means there is no CRL (344).
  if (r != 0 && r != kCertificateDamaged) throw TrustError{r};
  if (length == 0) throw TrustError{kCrlNotFound};
  Bytes crl(length);
  Check(GetCurrentCRL(store, issuer.c_str(), crl.data(), &length));
  // The second call may report a length shorter than the first, and the buffer is trimmed to it.
  crl.resize(length);
  return crl;
}

Bytes FindIssuer(CertkitStore first, CertkitStore second, const std::string& issuer,
                 const uint8_t* serial, uint32_t serial_length) {
  // The buffer takes one certificate field. Each store is given the full buffer size as its
  // length, and if both lookups fail the second store's code is thrown.
  Bytes body(sizeof(CertificateContext::certificate));
  int r = 0;
  for (CertkitStore store : {first, second}) {
    uint32_t length = static_cast<uint32_t>(body.size());
    r = GetCACertificateNum(store, issuer.c_str(), serial, serial_length, 0, body.data(), &length);
    if (r == 0) {
      body.resize(length);
      return body;
    }
  }
  throw TrustError{r};
}

std::string Now() {
  char now[CERTKIT_TIME_FIELD] = {};
  Check(GetTime(now));
  // strnlen keeps the text within the field even without a terminator.
  return std::string(now, ::strnlen(now, sizeof now));
}

NameParts SplitName(const std::string& name) {
  char country[CERTKIT_NAME_PART_FIELD] = {}, organization[CERTKIT_NAME_PART_FIELD] = {},
       common_name[CERTKIT_NAME_PART_FIELD] = {};
  // A failed split returns three empty parts. IsOwners treats an empty country as no match.
  if (DN2struct(name.c_str(), country, organization, common_name) != 0) return {};
  return {country, organization, common_name};
}

CertificateNames NamesOf(CertkitStore store, const uint8_t* der, uint32_t length) {
  CertificateNames names;
  char common_name[CERTKIT_NAME_FIELD] = {}, text[CERTKIT_NAME_FIELD] = {};
  Check(GetCertSubjectInfo(store, der, length, common_name, text));
  names.subject = text;
  Check(GetCertIssuerInfo(store, der, length, common_name, text));
  names.issuer = text;
  // An in/out length: the capacity of the serial on entry, the bytes written on return.
  names.issuer_serial_length = sizeof names.issuer_serial;
  Check(GetCertIssuerNumber(store, der, length, names.issuer_serial, &names.issuer_serial_length));
  return names;
}

void CopyText(const std::string& text, char* out, size_t size) {
  // size must exceed the text length; for example, a 5-character text needs a size of 6.
  if (text.size() >= size) throw TrustError{kBadParameter};
  std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace velt::trustcli

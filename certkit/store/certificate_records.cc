/*
 * Converts DER certificates and CRLs into the fixed-layout C records declared in the header, and
 * creates and frees certificate collections. Each Fill function first zeroes the record and parses
 * the DER with its reader. It then turns the names into spaced text with SpacedName and reads the
 * optional authority and distribution-point data from the extensions. Only after all of that does
 * it copy each value through PutText and PutBytes, which refuse an oversized value rather than
 * truncate it. The CRL record alone holds heap memory, its DER copy, which ReleaseCrlContextCopy
 * frees; a collection owns its contexts and DeleteCertificateCollection tears it down.
 */
#include "certkit/store/certificate_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"

namespace velt::certkit {

namespace {

// Copies the text plus a terminating NUL into an N-byte array and returns false when text.size() +
// 1 exceeds N. With N = 16, a 15-character time such as "YYYYMMDDhhmmssZ" fits exactly and a
// 16-character one is refused. On refusal the field is left untouched.
template <size_t N>
bool PutText(std::string_view text, char (&field)[N]) {
  if (text.size() + 1 > N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// Copies raw bytes into an N-byte array and stores their count in *length; with more than N bytes
// it writes nothing and returns false. An empty span stores length 0 without calling memcpy, whose
// data pointer may then be null.
template <size_t N>
bool PutBytes(std::span<const uint8_t> bytes, uint8_t (&field)[N], uint32_t* length) {
  if (bytes.size() > N) return false;
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
  *length = static_cast<uint32_t>(bytes.size());
  return true;
}

// "C=%s; O=%s; CN=%s" of a Name; nullopt when it does not read.
std::optional<std::string> SpacedName(std::span<const uint8_t> name_der) {
  std::string text;
  // Any result other than kNameOk makes the whole name unreadable; no partially formatted text is
  // returned.
  if (NameToText(name_der, &text) != kNameOk) return std::nullopt;
  return FormatName(SplitName(text), NameSpelling::kSpaced);
}

// The dotted text of the first iPAddress of 4 octets in GeneralNames; empty
// when there is none.
std::string FirstIpv4(std::span<const uint8_t> general_names) {
  GeneralNameList list;
  std::vector<uint8_t> address;
  // A parse failure, the absence of an iPAddress, or an address that is not 4 octets (an IPv6 one
  // has 16) all give the empty string, which is later stored as an empty field.
  if (list.Parse(general_names) != 0 || list.First(kIpAddress, &address) != 0 ||
      address.size() != 4) {
    return {};
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

// The authority key identifier: its keyIdentifier, else the issuing
// certificate's serial number it names (both stand for the CA's key here),
// and the address among its issuer names.
void ReadAuthority(ExtensionSet& extensions, std::vector<uint8_t>* key_id, std::string* address) {
  AuthorityKeyId aki;
  // When the extension is absent or does not read, both outputs keep what the caller set, which is
  // empty in both callers.
  if (extensions.ReadAuthorityKeyId(&aki) != 0) return;
  if (aki.key_id) {
    *key_id = *aki.key_id;
  } else if (aki.serial) {
    *key_id = *aki.serial;
  }
  // The address is looked up only when the extension names an issuer, and even then it may come
  // back empty.
  if (aki.issuer) *address = FirstIpv4(*aki.issuer);
}

}  // namespace

int FillCertificateContext(std::span<const uint8_t> der, CertificateContext* out) {
  // Zeroing first leaves the optional fields (authority key id, addresses) zero-length when they
  // are never set.
  std::memset(out, 0, sizeof *out);
  CertificateReader reader;
  if (reader.Parse(der) != kCertOk) return kCertificateDamaged;
  std::vector<uint8_t> serial, issuer, subject, key;
  std::string signature_oid, not_before, not_after, key_oid;
  // All six core fields are required; any one that is missing rejects the certificate as damaged.
  if (reader.SerialNumber(&serial) != kCertOk || reader.SignatureAlgorithm(&signature_oid) != 0 ||
      reader.Issuer(&issuer) != kCertOk || reader.Subject(&subject) != kCertOk ||
      reader.Validity(&not_before, &not_after) != kCertOk ||
      reader.PublicKey(&key_oid, &key) != kCertOk) {
    return kCertificateDamaged;
  }
  const auto issuer_text = SpacedName(issuer);
  const auto subject_text = SpacedName(subject);
  if (!issuer_text || !subject_text || !IsTimeText(not_before) || !IsTimeText(not_after)) {
    return kCertificateDamaged;
  }
  std::vector<uint8_t> key_id;
  std::string authority_address, crl_address;
  std::vector<uint8_t> extensions_der;
  // Extensions are optional: when they are absent or fail to parse, the authority and CRL fields
  // stay empty instead of the certificate being rejected.
  if (reader.Extensions(&extensions_der) == kCertOk) {
    ExtensionSet extensions;
    if (extensions.Parse(extensions_der) == 0) {
      ReadAuthority(extensions, &key_id, &authority_address);
      DistributionPoint point;
      // Only the first distribution point is examined, and only when it uses the full-name form;
      // any other form yields no address.
      if (extensions.CrlDistributionPointCount() > 0 &&
          extensions.ReadCrlDistributionPoint(0, &point) == 0 &&
          point.form == DistributionPoint::NameForm::kFullName) {
        crl_address = FirstIpv4(point.full_name);
      }
    }
  }
  // Copying waits until every value is known, and && stops at the first field that does not fit.
  // For example, a 5000-byte DER exceeds certificate[4096].
  const bool fits = PutBytes(serial, out->serial_number, &out->serial_length) &&
                    PutText(signature_oid, out->signature_algorithm) &&
                    PutText(*issuer_text, out->issuer_name) &&
                    PutText(not_before, out->not_before) && PutText(not_after, out->not_after) &&
                    PutText(*subject_text, out->subject_name) &&
                    PutBytes(key, out->public_key, &out->public_key_length) &&
                    PutText(key_oid, out->public_key_algorithm) &&
                    PutBytes(key_id, out->authority_key_id, &out->authority_key_id_length) &&
                    PutText(authority_address, out->authority_address) &&
                    PutText(crl_address, out->crl_address) &&
                    PutBytes(der, out->certificate, &out->certificate_length);
  if (!fits) {
    // Wipes the fields already copied before the one that failed, so the caller never sees a
    // half-filled record.
    std::memset(out, 0, sizeof *out);
    return kCertificateDamaged;
  }
  return 0;
}

int FillCrlContext(std::span<const uint8_t> der, CRLContext* out) {
  std::memset(out, 0, sizeof *out);
  CrlReader reader;
  if (reader.Parse(der) != 0) return kCrlDamaged;
  std::vector<uint8_t> issuer;
  std::string signature_oid, this_update, next_update;
  if (reader.SignatureAlgorithm(&signature_oid) != 0 || reader.Issuer(&issuer) != 0 ||
      reader.ThisUpdate(&this_update) != 0 || reader.NextUpdate(&next_update) != 0) {
    return kCrlDamaged;
  }
  const auto issuer_text = SpacedName(issuer);
  if (!issuer_text) return kCrlDamaged;
  std::vector<uint8_t> key_id;
  std::string address;
  std::vector<uint8_t> extensions_der;
  if (reader.Extensions(&extensions_der) == 0) {
    ExtensionSet extensions;
    if (extensions.Parse(extensions_der) == 0) {
      ReadAuthority(extensions, &key_id, &address);
      uint32_t number = 0;
      // crl_number stays 0 when the extension is absent or does not read.
      if (extensions.ReadCrlNumber(&number) == 0) out->crl_number = number;
    }
  }
  // The revoked entries are only counted here; none of them is read or stored.
  out->revoked_count = static_cast<uint32_t>(reader.EntryCount());
  const bool fits =
      PutText(signature_oid, out->signature_algorithm) && PutText(*issuer_text, out->issuer_name) &&
      PutBytes(key_id, out->authority_key_id, &out->authority_key_id_length) &&
      PutText(this_update, out->this_update) && PutText(next_update, out->next_update) &&
      PutText(address, out->authority_address);
  if (!fits) {
    std::memset(out, 0, sizeof *out);
    return kCrlDamaged;
  }
  // The DER goes to the heap only after every fixed field has fit, so a refused record owns no
  // memory.
  out->crl = static_cast<uint8_t*>(std::malloc(der.size()));
  // On allocation failure the fixed fields stay filled, crl stays null and crl_length stays 0.
  if (out->crl == nullptr) return 302;
  std::memcpy(out->crl, der.data(), der.size());
  out->crl_length = static_cast<uint32_t>(der.size());
  return 0;
}

// Clearing the pointer and length makes a second release free a null pointer, which does nothing.
void ReleaseCrlContextCopy(CRLContext* context) {
  std::free(context->crl);
  context->crl = nullptr;
  context->crl_length = 0;
}

CertificateCollection* NewCertificateCollection(uint32_t count, CertStore* store,
                                                CertStore* second_store) {
  auto* collection = new (std::nothrow) CertificateCollection{};
  if (collection == nullptr) return nullptr;
  // A zero count still allocates one slot, so contexts is never null. The trailing () sets every
  // slot to null, so deleting slots that were never filled does nothing.
  collection->contexts = new (std::nothrow) CertificateContext*[count == 0 ? 1 : count]();
  if (collection->contexts == nullptr) {
    delete collection;
    return nullptr;
  }
  collection->count = count;
  collection->store = store;
  collection->second_store = second_store;
  return collection;
}

void DeleteCertificateCollection(CertificateCollection* collection) {
  if (collection == nullptr) return;
  // Deletes each of the count slots, including null ones; the contexts must have been created with
  // new.
  for (uint32_t i = 0; i < collection->count; ++i) delete collection->contexts[i];
  delete[] collection->contexts;
  delete collection;
}

}  // namespace velt::certkit

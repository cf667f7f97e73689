// The exported functions of libcertkit.so: each checks its arguments, runs
// the library operation and turns anything thrown into 300 with a log line.
#include "certkit/certkit_exports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/csp_operations.h"
#include "certkit/provider/key_pair_transfer.h"
#include "certkit/provider/library_log.h"
#include "certkit/provider/provider_module.h"

// C linkage and default visibility keep each export findable by its plain name through dlsym, even
// when the library hides its other symbols.
#define CERTKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using velt::certkit::KeyRecipient;
using velt::certkit::ProviderModule;

// These are codes the wrappers return themselves; every other code comes from the operation they
// call.
constexpr int kNullOutput = 301;
constexpr int kNoProvider = 324;
constexpr int kTooSmall = 347;
constexpr int kUnexpected = 300;
constexpr int kNoMemory = 302;
// More recipients than any envelope has: a count beyond it is a caller's
// mistake, refused before anything is allocated for it.
constexpr uint32_t kMaxRecipients = 1024;

// Any exception from `body` becomes 300. A line with errno and the handle in hex is appended to
// "csp.log", so no exception ever crosses the C boundary.
template <typename F>
int Guard(CertkitProv prov, F&& body) {
  try {
    return body();
  } catch (...) {
    char line[96];
    std::snprintf(line, sizeof line, "Error # 0x%x, hProv = %llx", static_cast<unsigned>(errno),
                  static_cast<unsigned long long>(prov));
    velt::certkit::AppendLibraryLog("csp.log", line);
    return kUnexpected;
  }
}

// A null pointer gives an empty span whatever the length. The operation then never sees a length
// paired with no data.
std::span<const uint8_t> Bytes(const uint8_t* data, uint32_t length) {
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, length);
}

// A null pointer becomes an empty view, because std::string_view cannot be built from a null char
// pointer.
std::string_view Text(const char* text) { return text == nullptr ? std::string_view() : text; }

// Copies `text` and its NUL into `out` of `size` bytes.
int CopyText(std::string_view text, char* out, size_t size) {
  // The text needs its length plus one byte for the NUL. For example, "abc" fits a size of 4, but
  // a size of 3 gives 347 and writes nothing. An empty text writes only the NUL.
  if (out == nullptr) return kNullOutput;
  if (text.size() + 1 > size) return kTooSmall;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

std::vector<KeyRecipient> Recipients(uint32_t count, const uint8_t* const* blobs,
                                     const uint32_t* blob_lengths, uint8_t* const* keys,
                                     uint32_t* key_lengths) {
  // Builds one entry per recipient. A blob is set only when both arrays and that blob are
  // non-null. Key and length pointers point into the caller's arrays, so the operation writes each
  // encrypted key and its length straight back there. A null array leaves that member null in
  // every entry.
  std::vector<KeyRecipient> recipients(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (blobs != nullptr && blob_lengths != nullptr && blobs[i] != nullptr) {
      recipients[i].public_key_blob = std::span(blobs[i], blob_lengths[i]);
    }
    recipients[i].encrypted_key = keys == nullptr ? nullptr : keys[i];
    recipients[i].encrypted_key_length = key_lengths == nullptr ? nullptr : &key_lengths[i];
  }
  return recipients;
}

}  // namespace

// There is no handle yet, so the log shows 0. An exception thrown by Open itself becomes 364
// rather than Guard's 300.
CERTKIT_EXPORT int CSPOpenContext(CertkitProv* prov, const char* container, int load_kind,
                                  int reserved, uint32_t flags, uint8_t* container_key,
                                  uint32_t* container_key_length, void** module) {
  return Guard(0, [&] {
    if (reserved != 0) return kNullOutput;
    try {
      return ProviderModule::Instance().Open(container, load_kind, flags, container_key,
                                             container_key_length, prov, module);
    } catch (...) {
      return 364;
    }
  });
}

// The handle is read for the log only when the pointer is non-null.
CERTKIT_EXPORT int CSPCloseContext(CertkitProv* prov) {
  return Guard(prov == nullptr ? 0 : *prov, [&] { return ProviderModule::Instance().Close(prov); });
}

// Uses the provider loaded through the registry, with handle 0 and flags 0. SetProvParam's
// non-zero result means success and maps to 0; zero maps to 3007.
CERTKIT_EXPORT int CSPSetProvParam(uint32_t param, const uint8_t* data) {
  return Guard(0, [&] {
    return ProviderModule::Instance().WithLoaded(
        velt::certkit::kLoadFromRegistry,
        [&](const auto& cp) { return cp.SetProvParam(0, param, data, 0) != 0 ? 0 : 3007; });
  });
}

CERTKIT_EXPORT int CSPGetProviderParam(CertkitProv prov, uint32_t param, uint8_t* out,
                                       uint32_t* out_length) {
  return Guard(prov,
               [&] { return velt::certkit::CspGetProviderParam(prov, param, out, out_length); });
}

CERTKIT_EXPORT int CSPGetContainersName(CertkitProv prov, uint32_t* count, char* names,
                                        size_t field_size) {
  // `*count` gives the number of fields on entry and always gets the number of names back. For
  // example, with 2 fields and 3 names, `*count` becomes 3, the result is 347 and nothing is
  // copied. Name i goes to `names + i * field_size`. A name too long for its field stops the copy
  // with 347, and the names before it stay written.
  return Guard(prov, [&] {
    if (count == nullptr) return kNullOutput;
    std::vector<std::string> found;
    if (const int r = velt::certkit::CspGetContainersName(prov, &found); r != 0) return r;
    const uint32_t capacity = *count;
    *count = static_cast<uint32_t>(found.size());
    if (found.size() > capacity) return kTooSmall;
    for (size_t i = 0; i < found.size(); ++i) {
      if (const int r = CopyText(found[i], names + i * field_size, field_size); r != 0) return r;
    }
    return 0;
  });
}

CERTKIT_EXPORT int CSPGetKeyParam(CertkitProv prov, uint32_t key_spec, uint32_t param, uint8_t* out,
                                  uint32_t* out_length) {
  return Guard(
      prov, [&] { return velt::certkit::CspGetKeyParam(prov, key_spec, param, out, out_length); });
}

CERTKIT_EXPORT int CSPOIDtoAlgId(const char* oid, uint32_t* alg_id) {
  return Guard(0, [&] {
    if (alg_id == nullptr) return kNullOutput;
    *alg_id = velt::certkit::AlgIdOfOid(Text(oid));
    return 0;
  });
}

CERTKIT_EXPORT int CSPOIDtoHashOID(const char* oid, char* out, size_t out_size) {
  return Guard(0, [&] { return CopyText(velt::certkit::CompanionOid(Text(oid)), out, out_size); });
}

CERTKIT_EXPORT int CSPAlgClassToOID(uint32_t alg_class, char* out, size_t out_size) {
  return Guard(
      0, [&] { return CopyText(velt::certkit::DefaultOidOfClass(alg_class), out, out_size); });
}

// Every matching algorithm is counted, but only the first `capacity` ones are written. For
// example, with 1 field and 3 matches, the first name and OID are written, `*count` becomes 3 and
// the result is 347.
CERTKIT_EXPORT int CSPOIDInfo(uint32_t alg_class, uint32_t* count, char* names, char* oids) {
  return Guard(0, [&] {
    if (count == nullptr) return kNullOutput;
    const uint32_t capacity = *count;
    uint32_t n = 0;
    for (const auto& a : velt::certkit::AlgorithmOids()) {
      if (a.alg_class != alg_class) continue;
      if (n < capacity) {
        if (const int r = CopyText(a.name, names + n * CERTKIT_OID_FIELD, CERTKIT_OID_FIELD)) {
          return r;
        }
        if (const int r = CopyText(a.oid, oids + n * CERTKIT_OID_FIELD, CERTKIT_OID_FIELD)) {
          return r;
        }
      }
      ++n;
    }
    *count = n;
    return n > capacity ? kTooSmall : 0;
  });
}

// `reserved` is accepted and never read.
CERTKIT_EXPORT int CSPGetHash(CertkitProv prov, const char* digest_oid, int reserved,
                              const uint8_t* data, uint32_t length, uint8_t* out,
                              uint32_t* out_length) {
  (void)reserved;
  return Guard(prov, [&] {
    return velt::certkit::CspGetHash(prov, Text(digest_oid), Bytes(data, length), out, out_length);
  });
}

CERTKIT_EXPORT int CSPSetSign(CertkitProv prov, const char* digest_oid, uint32_t key_spec,
                              const uint8_t* data, uint32_t length, uint8_t* out,
                              uint32_t* out_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspSetSign(prov, Text(digest_oid), key_spec, Bytes(data, length), out,
                                     out_length);
  });
}

CERTKIT_EXPORT int CSPCheckSign(CertkitProv prov, const char* digest_oid, const uint8_t* data,
                                uint32_t length, const uint8_t* signature,
                                uint32_t signature_length, const uint8_t* signer_blob,
                                uint32_t signer_blob_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspCheckSign(prov, Text(digest_oid), Bytes(data, length),
                                       Bytes(signature, signature_length),
                                       Bytes(signer_blob, signer_blob_length));
  });
}

CERTKIT_EXPORT int CSPEncrypt(CertkitProv prov, const char* cipher_oid, uint32_t count,
                              const uint8_t* const* recipient_blobs,
                              const uint32_t* recipient_blob_lengths, uint8_t* data,
                              uint32_t data_length, uint8_t* const* encrypted_keys,
                              uint32_t* encrypted_key_lengths) {
  // Returns 324 when there is no provider handle, before anything else is checked. Null data with
  // length 0 is an empty message, while null data with a non-zero length is 301. The data span is
  // writable because the operation encrypts it in place.
  return Guard(prov, [&] {
    if (prov == 0) return kNoProvider;
    if (data == nullptr && data_length != 0) return kNullOutput;
    if (count > kMaxRecipients) return kNoMemory;
    const auto recipients = Recipients(count, recipient_blobs, recipient_blob_lengths,
                                       encrypted_keys, encrypted_key_lengths);
    return velt::certkit::CspEncrypt(prov, Text(cipher_oid), recipients,
                                     std::span(data, data == nullptr ? 0 : data_length));
  });
}

CERTKIT_EXPORT int CSPDecrypt(CertkitProv prov, const char* cipher_oid, const uint8_t* sender_blob,
                              uint32_t sender_blob_length, uint8_t* data, uint32_t* data_length,
                              const uint8_t* encrypted_key, uint32_t encrypted_key_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspDecrypt(prov, Text(cipher_oid), Bytes(sender_blob, sender_blob_length),
                                     data, data_length, Bytes(encrypted_key, encrypted_key_length));
  });
}

CERTKIT_EXPORT int CSPSetImit(CertkitProv prov, const char* key_oid, const char* mac_oid,
                              uint32_t count, const uint8_t* const* recipient_blobs,
                              const uint32_t* recipient_blob_lengths, const uint8_t* data,
                              uint32_t length, uint8_t* mac, uint32_t* mac_length,
                              uint8_t* const* encrypted_keys, uint32_t* encrypted_key_lengths) {
  // The same handle and count checks as CSPEncrypt apply. The data is only read, so a null pointer
  // simply becomes empty through Bytes.
  return Guard(prov, [&] {
    if (prov == 0) return kNoProvider;
    if (count > kMaxRecipients) return kNoMemory;
    const auto recipients = Recipients(count, recipient_blobs, recipient_blob_lengths,
                                       encrypted_keys, encrypted_key_lengths);
    return velt::certkit::CspSetImit(prov, Text(key_oid), Text(mac_oid), recipients,
                                     Bytes(data, length), mac, mac_length);
  });
}

CERTKIT_EXPORT int CSPCheckImit(CertkitProv prov, const char* mac_oid, const uint8_t* data,
                                const uint8_t* sender_blob, uint32_t sender_blob_length,
                                uint32_t data_length, const uint8_t* expected_mac,
                                uint32_t expected_mac_length, const uint8_t* encrypted_key,
                                uint32_t encrypted_key_length) {
  // The data's length comes after the sender blob in the exported signature. Each pointer is
  // paired here with its own length.
  return Guard(prov, [&] {
    return velt::certkit::CspCheckImit(
        prov, Text(mac_oid), Bytes(data, data_length), Bytes(sender_blob, sender_blob_length),
        Bytes(expected_mac, expected_mac_length), Bytes(encrypted_key, encrypted_key_length));
  });
}

CERTKIT_EXPORT int CSPRandomSess(CertkitProv prov, const char* oid, uint8_t* out,
                                 uint32_t* out_length) {
  return Guard(prov,
               [&] { return velt::certkit::CspRandomSess(prov, Text(oid), out, out_length); });
}

CERTKIT_EXPORT int CSPHashPublicKey(CertkitProv prov, uint32_t key_spec, const char* digest_oid,
                                    uint8_t* out, uint32_t* out_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspHashPublicKey(prov, key_spec, Text(digest_oid), out, out_length);
  });
}

CERTKIT_EXPORT int CSPExportPublicKey(CertkitProv prov, uint32_t key_spec, uint8_t* out,
                                      uint32_t* out_length) {
  return Guard(prov,
               [&] { return velt::certkit::CspExportPublicKey(prov, key_spec, out, out_length); });
}

CERTKIT_EXPORT int CSPExportKeyPairWithPassword(CertkitProv prov, uint32_t key_spec,
                                                const char* password, uint8_t* parameter,
                                                uint32_t* parameter_length, uint8_t* blob,
                                                uint32_t* blob_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspExportPairWithPassword(prov, key_spec, Text(password), parameter,
                                                    parameter_length, blob, blob_length);
  });
}

CERTKIT_EXPORT int CSPExportKeyPairForRecipient(CertkitProv prov, uint32_t key_spec,
                                                const uint8_t* recipient_blob,
                                                uint32_t recipient_blob_length, uint8_t* blob,
                                                uint32_t* blob_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspExportPairForRecipient(
        prov, key_spec, Bytes(recipient_blob, recipient_blob_length), blob, blob_length);
  });
}

CERTKIT_EXPORT int CSPImportKeyPairWithPassword(CertkitProv prov, const char* password,
                                                const uint8_t* parameter, uint32_t parameter_length,
                                                const uint8_t* blob, uint32_t blob_length) {
  return Guard(prov, [&] {
    return velt::certkit::CspImportPairWithPassword(
        prov, Text(password), Bytes(parameter, parameter_length), Bytes(blob, blob_length));
  });
}

CERTKIT_EXPORT int CSPImportKeyPairWithOwnKey(CertkitProv source, CertkitProv target,
                                              const uint8_t* blob, uint32_t blob_length) {
  return Guard(source, [&] {
    return velt::certkit::CspImportPairWithOwnKey(source, target, Bytes(blob, blob_length));
  });
}

CERTKIT_EXPORT int DN2struct(const char* text, char* country, char* organization,
                             char* common_name) {
  // All four pointers are required. Each output is treated as a field of exactly kNameFieldSize
  // bytes, so every caller buffer must hold at least that many.
  return Guard(0, [&] {
    if (text == nullptr || country == nullptr || organization == nullptr ||
        common_name == nullptr) {
      return kNullOutput;
    }
    constexpr size_t kField = velt::certkit::kNameFieldSize;
    return velt::certkit::SplitNameInto(text, std::span<char, kField>(country, kField),
                                        std::span<char, kField>(organization, kField),
                                        std::span<char, kField>(common_name, kField));
  });
}

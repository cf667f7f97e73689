/*
 * Each function here is one library operation built from CryptoSPI calls made through Cp(). A zero
 * provider handle returns 324 without logging, and the functions that take a length or output
 * pointer return 301 when it is null. Hash and key objects live in ScopedHash and ScopedKey
 * holders for the length of the call. A failed step goes through Failure with that operation's log
 * name and an operation code. In/out lengths are copied into a DWORD for the provider call and
 * written back afterwards. Encryption and MAC creation share ExportToRecipients, which wraps the
 * generated key for each recipient's public key.
 */
#include "certkit/provider/csp_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/library_log.h"
#include "certkit/provider/provider_calls.h"
#include "certkit/provider/provider_module.h"

namespace velt::certkit {

using provider_calls::Cp;
using provider_calls::Failure;
using provider_calls::Format;
using provider_calls::HashOf;
using provider_calls::kHashValue;
using provider_calls::kLastErrorParameter;
using provider_calls::Length;
using provider_calls::ScopedHash;
using provider_calls::ScopedKey;

namespace {

using cryptprov::spi::DWORD;
using cryptprov::spi::HCRYPTHASH;
using cryptprov::spi::HCRYPTKEY;

constexpr DWORD kContainersParameter = 57;  // container names
constexpr DWORD kNoMoreItems = 259;         // ERROR_NO_MORE_ITEMS
// CspGetContainersName stops at this many names and returns 0, so a provider that never reports
// the end cannot grow the list without bound.
constexpr size_t kMaxContainers = 4096;

// Where the failure lines of each operation go.
constexpr char kMethodLog[] = "csp.log";
constexpr char kSignLog[] = "setSign.log";
constexpr char kVerifyLog[] = "chkSign.log";
constexpr char kEncryptLog[] = "doEncrypt.log";
constexpr char kDecryptLog[] = "doDecrypt.log";
constexpr char kSetImitLog[] = "setImit.log";
constexpr char kCheckImitLog[] = "chkImit.log";

// Exports `key` as a SIMPLEBLOB to every recipient (0, 3002 or 3003).
int ExportToRecipients(HCRYPTPROV prov, HCRYPTKEY key, std::span<const KeyRecipient> recipients) {
  // Recipients are handled in order: on a failure, the earlier recipients keep their exported keys
  // and the later ones are left untouched.
  for (const KeyRecipient& r : recipients) {
    // 301 is returned before any provider call for this recipient, and callers pass it back
    // without routing it through Failure.
    if (r.encrypted_key_length == nullptr) return 301;
    // An empty public key blob skips the recipient and reports length 0 for it, with no key
    // imported or exported.
    if (r.public_key_blob.empty()) {
      *r.encrypted_key_length = 0;
      continue;
    }
    ScopedKey recipient(prov);
    if (Cp().ImportKey(prov, r.public_key_blob.data(), Length(r.public_key_blob.size()), 0, 0,
                       recipient.out()) == 0) {
      return 3002;
    }
    // The length is written back whether or not ExportKey succeeds, so the caller sees the length
    // the provider reported even with 3003.
    DWORD length = *r.encrypted_key_length;
    if (Cp().ExportKey(prov, key, recipient.get(), cryptprov::spi::SIMPLEBLOB, 0, r.encrypted_key,
                       &length) == 0) {
      *r.encrypted_key_length = length;
      return 3003;
    }
    *r.encrypted_key_length = length;
  }
  return 0;
}

}  // namespace

int CspGetHash(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
               uint8_t* out, uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  ScopedHash hash(prov);
  if (const int r = HashOf(prov, digest_oid, data, hash); r != 0) {
    return Failure(prov, r, kMethodLog, "getHash");
  }
  DWORD length = *out_length;
  const bool ok = Cp().GetHashParam(prov, hash.get(), kHashValue, out, &length, 0) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3010, kMethodLog, "getHash");
}

int CspSetSign(HCRYPTPROV prov, std::string_view digest_oid, uint32_t key_spec,
               std::span<const uint8_t> data, uint8_t* out, uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  // Any key spec other than these two is 304 and is logged before any hash is made.
  if (key_spec != cryptprov::spi::AT_KEYEXCHANGE && key_spec != cryptprov::spi::AT_SIGNATURE) {
    return Failure(prov, 304, kSignLog);
  }
  ScopedHash hash(prov);
  if (const int r = HashOf(prov, digest_oid, data, hash); r != 0) {
    return Failure(prov, r, kSignLog);
  }
  DWORD length = *out_length;
  const bool ok = Cp().SignHash(prov, hash.get(), key_spec, nullptr, 0, out, &length) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3013, kSignLog);
}

int CspCheckSign(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
                 std::span<const uint8_t> signature, std::span<const uint8_t> signer_blob) {
  if (prov == 0) return 324;
  // The signer's key is imported before hashing, so a bad blob fails with 3002 without the data
  // being hashed.
  ScopedKey signer(prov);
  if (Cp().ImportKey(prov, signer_blob.data(), Length(signer_blob.size()), 0, 0, signer.out()) ==
      0) {
    return Failure(prov, 3002, kVerifyLog);
  }
  ScopedHash hash(prov);
  if (const int r = HashOf(prov, digest_oid, data, hash); r != 0) {
    return Failure(prov, r, kVerifyLog);
  }
  if (Cp().VerifySignature(prov, hash.get(), signature.data(), Length(signature.size()),
                           signer.get(), nullptr, 0) == 0) {
    return Failure(prov, 307, kVerifyLog);
  }
  return 0;
}

int CspEncrypt(HCRYPTPROV prov, std::string_view cipher_oid,
               std::span<const KeyRecipient> recipients, std::span<uint8_t> data) {
  if (prov == 0) return 324;
  const uint32_t alg = AlgIdOfOid(cipher_oid);
  // The mask keeps the class bits 13 to 15. For example, 0x681E & 0xE000 = 0x6000 passes, while a
  // hash such as 0x801C gives 0x8000 and is 312, as is an unknown OID, which gives 0.
  if (alg == 0 || (alg & 0xE000) != kClassDataEncrypt) return Failure(prov, 312, kEncryptLog);
  // The length has to fit the DWORD passed below, so longer data is refused before any key is
  // generated.
  if (data.size() > UINT32_MAX) return Failure(prov, 3011, kEncryptLog);
  ScopedKey session(prov);
  if (Cp().GenKey(prov, alg, cryptprov::spi::CRYPT_EXPORTABLE, session.out()) == 0) {
    return Failure(prov, 3004, kEncryptLog);
  }
  // The key goes to every recipient before the data is touched: a recipient
  // whose key cannot be used fails the call with the caller's data intact.
  if (const int r = ExportToRecipients(prov, session.get(), recipients); r != 0) {
    return r == 301 ? r : Failure(prov, r, kEncryptLog);
  }
  // The same value is passed as data length and buffer length, so the result has to fit in the
  // caller's span.
  DWORD length = static_cast<DWORD>(data.size());
  if (Cp().Encrypt(prov, session.get(), 0, 1, 0, data.data(), &length, length) == 0) {
    return Failure(prov, 3011, kEncryptLog);
  }
  return 0;
}

int CspDecrypt(HCRYPTPROV prov, std::string_view cipher_oid, std::span<const uint8_t> sender_blob,
               uint8_t* data, uint32_t* data_length, std::span<const uint8_t> encrypted_key) {
  if (prov == 0) return 324;
  // A null data buffer is accepted only together with a zero length.
  if (data_length == nullptr || (data == nullptr && *data_length != 0)) return 301;
  (void)cipher_oid;  // The encrypted key names its own cipher.
  ScopedKey sender(prov);
  if (Cp().ImportKey(prov, sender_blob.data(), Length(sender_blob.size()), 0, 0, sender.out()) ==
      0) {
    return Failure(prov, 3002, kDecryptLog);
  }
  ScopedKey session(prov);
  // The session key blob is unwrapped with the sender's public key, which is why that key is
  // imported first.
  if (Cp().ImportKey(prov, encrypted_key.data(), Length(encrypted_key.size()), sender.get(), 0,
                     session.out()) == 0) {
    return Failure(prov, 3002, kDecryptLog);
  }
  // Unlike the other calls, *data_length is written back only after a successful Decrypt.
  DWORD length = *data_length;
  if (Cp().Decrypt(prov, session.get(), 0, 1, 0, data, &length) == 0) {
    return Failure(prov, 3012, kDecryptLog);
  }
  *data_length = length;
  return 0;
}

int CspSetImit(HCRYPTPROV prov, std::string_view key_oid, std::string_view mac_oid,
               std::span<const KeyRecipient> recipients, std::span<const uint8_t> data,
               uint8_t* mac, uint32_t* mac_length) {
  if (prov == 0) return 324;
  if (mac_length == nullptr) return 301;
  ScopedKey key(prov);
  if (Cp().GenKey(prov, AlgIdOfOid(key_oid), cryptprov::spi::CRYPT_EXPORTABLE, key.out()) == 0) {
    return Failure(prov, 3004, kSetImitLog);
  }
  ScopedHash hash(prov);
  // HashOf is given the new key, so the value read back is keyed by it.
  if (const int r = HashOf(prov, mac_oid, data, hash, key.get()); r != 0) {
    return Failure(prov, r, kSetImitLog);
  }
  DWORD length = *mac_length;
  const bool ok = Cp().GetHashParam(prov, hash.get(), kHashValue, mac, &length, 0) != 0;
  *mac_length = length;
  if (!ok) return Failure(prov, 3010, kSetImitLog);
  // A null mac only reports the length. The key is not exported then, recipients' buffers stay
  // untouched, and the generated key is destroyed on return.
  if (mac == nullptr) return 0;
  // Recipients get the key only after the MAC has been read, so a MAC failure leaves their buffers
  // as they were.
  if (const int r = ExportToRecipients(prov, key.get(), recipients); r != 0) {
    return r == 301 ? r : Failure(prov, r, kSetImitLog);
  }
  return 0;
}

int CspCheckImit(HCRYPTPROV prov, std::string_view mac_oid, std::span<const uint8_t> data,
                 std::span<const uint8_t> sender_blob, std::span<const uint8_t> expected_mac,
                 std::span<const uint8_t> encrypted_key) {
  if (prov == 0) return 324;
  ScopedKey sender(prov);
  if (Cp().ImportKey(prov, sender_blob.data(), Length(sender_blob.size()), 0, 0, sender.out()) ==
      0) {
    return Failure(prov, 3002, kCheckImitLog);
  }
  ScopedKey key(prov);
  if (Cp().ImportKey(prov, encrypted_key.data(), Length(encrypted_key.size()), sender.get(), 0,
                     key.out()) == 0) {
    return Failure(prov, 3002, kCheckImitLog);
  }
  ScopedHash hash(prov);
  if (const int r = HashOf(prov, mac_oid, data, hash, key.get()); r != 0) {
    return Failure(prov, r, kCheckImitLog);
  }
  // The computed MAC is read into this fixed 64-byte buffer, whose size is the capacity passed in.
  uint8_t computed[64];
  DWORD length = sizeof computed;
  if (Cp().GetHashParam(prov, hash.get(), kHashValue, computed, &length, 0) == 0) {
    return Failure(prov, 3010, kCheckImitLog);
  }
  // Lengths are compared first, so memcmp reads only when both buffers are the same size. For
  // example, a 4-byte expected MAC against an 8-byte computed one is 314 without any byte
  // comparison.
  if (length != expected_mac.size() ||
      std::memcmp(computed, expected_mac.data(), expected_mac.size()) != 0) {
    return Failure(prov, 314, kCheckImitLog);
  }
  return 0;
}

int CspRandomSess(HCRYPTPROV prov, std::string_view oid, uint8_t* out, uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  ScopedKey key(prov);
  if (Cp().GenKey(prov, AlgIdOfOid(oid), cryptprov::spi::CRYPT_EXPORTABLE, key.out()) == 0) {
    return Failure(prov, 3004, kMethodLog, "getRandomSess");
  }
  DWORD length = *out_length;
  // Export key 0 asks for the SIMPLEBLOB without a recipient key, and the generated key itself is
  // destroyed on return.
  const bool ok =
      Cp().ExportKey(prov, key.get(), 0, cryptprov::spi::SIMPLEBLOB, 0, out, &length) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3003, kMethodLog, "getRandomSess");
}

int CspExportPublicKey(HCRYPTPROV prov, uint32_t key_spec, uint8_t* out, uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  HCRYPTKEY pair = 0;
  if (Cp().GetUserKey(prov, key_spec, &pair) == 0) {
    return Failure(prov, 3005, kMethodLog, "getKeyBlob_PUBLICKEYBLOB");
  }
  // The capacity is capped: a caller offering 10000 bytes passes 4096, so the provider never sees
  // more room than kMaxPublicKeyBlob.
  DWORD length = std::min(*out_length, kMaxPublicKeyBlob);
  const bool ok =
      Cp().ExportKey(prov, pair, 0, cryptprov::spi::PUBLICKEYBLOB, 0, out, &length) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3003, kMethodLog, "getKeyBlob_PUBLICKEYBLOB");
}

int CspHashPublicKey(HCRYPTPROV prov, uint32_t key_spec, std::string_view digest_oid, uint8_t* out,
                     uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  // This buffer matches the cap in CspExportPublicKey, so a successful export always fits in it.
  uint8_t blob[kMaxPublicKeyBlob];
  uint32_t blob_length = sizeof blob;
  if (const int r = CspExportPublicKey(prov, key_spec, blob, &blob_length); r != 0) {
    AppendLibraryLog(kMethodLog, Format("Method: _cspclass::getHashPublicKey Error # 0x%X::0x%i ",
                                        static_cast<unsigned>(r), r));
    return r;
  }
  // The blob also goes to WriteLibraryDebugFile under a name carrying the key spec; for example,
  // key spec 2 gives pub_blob_2.bin.
  WriteLibraryDebugFile(Format("pub_blob_%i.bin", static_cast<int>(key_spec)),
                        std::span(blob, blob_length));
  return CspGetHash(prov, digest_oid, std::span(blob, blob_length), out, out_length);
}

int CspGetProviderParam(HCRYPTPROV prov, uint32_t param, uint8_t* out, uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  DWORD length = *out_length;
  const bool ok = Cp().GetProvParam(prov, param, out, &length, 0) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3007, kMethodLog, "getProviderParam");
}

int CspGetKeyParam(HCRYPTPROV prov, uint32_t key_spec, uint32_t param, uint8_t* out,
                   uint32_t* out_length) {
  if (prov == 0) return 324;
  if (out_length == nullptr) return 301;
  HCRYPTKEY pair = 0;
  if (Cp().GetUserKey(prov, key_spec, &pair) == 0) {
    return Failure(prov, 3005, kMethodLog, "getKeyParam");
  }
  DWORD length = *out_length;
  const bool ok = Cp().GetKeyParam(prov, pair, param, out, &length, 0) != 0;
  *out_length = length;
  return ok ? 0 : Failure(prov, 3006, kMethodLog, "getKeyParam");
}

int CspGetContainersName(HCRYPTPROV prov, std::vector<std::string>* names) {
  if (prov == 0) return 324;
  if (names == nullptr) return 301;
  // The list is cleared first, so after a failure it holds only the names read before the error.
  names->clear();
  DWORD flags = cryptprov::spi::CRYPT_FIRST;
  for (;;) {
    char name[512];
    DWORD length = sizeof name;
    if (Cp().GetProvParam(prov, kContainersParameter, reinterpret_cast<uint8_t*>(name), &length,
                          flags) == 0) {
      uint8_t value[4] = {};
      DWORD value_length = sizeof value;
      Cp().GetProvParam(prov, kLastErrorParameter, value, &value_length, 0);
      // The last error is read as four little-endian bytes. ERROR_NO_MORE_ITEMS is 259 = 0x0103,
      // so the end of the list reads 03 01 00 00 and returns 0 with the names gathered so far.
      if (value[0] == (kNoMoreItems & 0xFF) && value[1] == (kNoMoreItems >> 8) && value[2] == 0 &&
          value[3] == 0) {
        return 0;
      }
      return Failure(prov, 3007, kMethodLog, "cspContainersName");
    }
    // CRYPT_FIRST starts the enumeration and is cleared after the first name, so later calls
    // continue it.
    flags = 0;
    // The name is cut at its first NUL within both the reported length and the buffer. For
    // example, length 6 for "cont1" plus a NUL keeps "cont1".
    names->emplace_back(name, strnlen(name, std::min<size_t>(length, sizeof name)));
    if (names->size() >= kMaxContainers) return 0;
  }
}

}  // namespace velt::certkit

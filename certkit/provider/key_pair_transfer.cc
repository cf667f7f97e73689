/*
 * Moves a container's key pair in and out of provider contexts as a PRIVATEKEYBLOB. DeriveKey
 * hashes a parameter followed by a secret and derives an exportable kCipher key from that hash,
 * and ExportPrivate exports a key under a wrapping key. The password export draws a random
 * parameter, derives the wrap key and exports the pair. The password import derives the same key
 * from the stored parameter and imports the blob. The own-key move unwraps a blob in the source
 * context and re-exports it under a transfer key that both contexts derive from one random text.
 */
#include "certkit/provider/key_pair_transfer.h"

#include <array>
#include <vector>

#include "certkit/provider/provider_calls.h"

namespace velt::certkit {

namespace {

using cryptprov::spi::DWORD;
using cryptprov::spi::HCRYPTKEY;
using provider_calls::Cp;
using provider_calls::Failure;
using provider_calls::HashOf;
using provider_calls::Length;
using provider_calls::ScopedHash;
using provider_calls::ScopedKey;

constexpr char kLog[] = "csp.log";
constexpr char kDigest[] = "1.3.6.1.4.1.32473.1.2.1";  // GOST R 34.11-94
constexpr uint32_t kCipher = cryptprov::spi::CALG_TG28147;
constexpr uint32_t kPrivateKeyBlob = cryptprov::spi::PRIVATEKEYBLOB;
// The transfer text that CspImportPairWithOwnKey draws for each call is this many random bytes.
constexpr size_t kTransferTextLength = 9;

// A GOST 28147-89 key derived from the digest of `parameter` then `secret`.
int DeriveKey(HCRYPTPROV prov, std::span<const uint8_t> parameter, std::string_view secret,
              ScopedKey& key, const char* method) {
  // The parameter comes first, then the secret: the same bytes in another order hash differently,
  // so export and import must keep this order.
  std::vector<uint8_t> material(parameter.begin(), parameter.end());
  material.insert(material.end(), secret.begin(), secret.end());
  ScopedHash hash(prov);
  const int r = HashOf(prov, kDigest, material, hash);
  // The combined bytes are overwritten before the hash result is checked, so they are wiped on the
  // failure path too.
  std::fill(material.begin(), material.end(), 0);
  if (r != 0) return Failure(prov, r, kLog, method);
  // A hash failure keeps HashOf's code, and a failed derivation is 3004.
  if (Cp().DeriveKey(prov, kCipher, hash.get(), cryptprov::spi::CRYPT_EXPORTABLE, key.out()) == 0) {
    return Failure(prov, 3004, kLog, method);
  }
  return 0;
}

// The PRIVATEKEYBLOB of `key` under `wrap`, into `blob` (null: length only).
int ExportPrivate(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrap, uint8_t* blob,
                  uint32_t* blob_length, const char* method) {
  // The length is written back even on failure, and a null blob turns the call into a length
  // query.
  DWORD length = *blob_length;
  const bool ok = Cp().ExportKey(prov, key, wrap, kPrivateKeyBlob, 0, blob, &length) != 0;
  *blob_length = length;
  return ok ? 0 : Failure(prov, 3003, kLog, method);
}

}  // namespace

int CspExportPairWithPassword(HCRYPTPROV prov, uint32_t key_spec, std::string_view password,
                              uint8_t* parameter, uint32_t* parameter_length, uint8_t* blob,
                              uint32_t* blob_length) {
  if (prov == 0) return 324;
  if (blob_length == nullptr || parameter_length == nullptr || password.empty()) return 301;
  HCRYPTKEY pair = 0;
  if (Cp().GetUserKey(prov, key_spec, &pair) == 0) {
    return Failure(prov, 3005, kLog, "getKeyBlob_PRIVATEKEYBLOB_1");
  }
  // The buffer stays zero-filled unless a blob is wanted. The wrap key is derived in both cases so
  // that ExportPrivate can run and report the length.
  std::array<uint8_t, kPasswordParameterLength> drawn{};
  if (blob != nullptr) {
    // A parameter buffer is needed only for a real export: null or shorter than 16 bytes is 301,
    // checked before any random bytes are drawn.
    if (parameter == nullptr || *parameter_length < kPasswordParameterLength) return 301;
    if (Cp().GenRandom(prov, kPasswordParameterLength, drawn.data()) == 0) {
      return Failure(prov, 364, kLog, "doPassEncrypt");
    }
  }
  ScopedKey wrap(prov);
  if (const int r = DeriveKey(prov, drawn, password, wrap, "doPassEncrypt"); r != 0) return r;
  if (const int r =
          ExportPrivate(prov, pair, wrap.get(), blob, blob_length, "getKeyBlob_PRIVATEKEYBLOB_1");
      r != 0) {
    return r;
  }
  *parameter_length = kPasswordParameterLength;
  // The parameter is copied out only after the export has succeeded.
  if (blob != nullptr) std::copy(drawn.begin(), drawn.end(), parameter);
  return 0;
}

int CspExportPairForRecipient(HCRYPTPROV prov, uint32_t key_spec,
                              std::span<const uint8_t> recipient_blob, uint8_t* blob,
                              uint32_t* blob_length) {
  if (prov == 0) return 324;
  if (blob_length == nullptr) return 301;
  HCRYPTKEY pair = 0;
  if (Cp().GetUserKey(prov, key_spec, &pair) == 0) {
    return Failure(prov, 3005, kLog, "getKeyBlob_PRIVATEKEYBLOB_2");
  }
  ScopedKey recipient(prov);
  // The recipient's public key is imported to serve as the key the pair is exported under.
  if (Cp().ImportKey(prov, recipient_blob.data(), Length(recipient_blob.size()), 0, 0,
                     recipient.out()) == 0) {
    return Failure(prov, 3002, kLog, "getKeyBlob_PRIVATEKEYBLOB_2");
  }
  return ExportPrivate(prov, pair, recipient.get(), blob, blob_length,
                       "getKeyBlob_PRIVATEKEYBLOB_2");
}

int CspImportPairWithPassword(HCRYPTPROV prov, std::string_view password,
                              std::span<const uint8_t> parameter, std::span<const uint8_t> blob) {
  if (prov == 0) return 324;
  // The parameter must be exactly the 16 bytes the export reports.
  if (password.empty() || parameter.size() != kPasswordParameterLength) return 301;
  ScopedKey wrap(prov);
  if (const int r = DeriveKey(prov, parameter, password, wrap, "doPassDecrypt"); r != 0) return r;
  ScopedKey imported(prov);
  // Any ImportKey failure is reported as 3002, and the imported key's handle is released on
  // return.
  if (Cp().ImportKey(prov, blob.data(), Length(blob.size()), wrap.get(), 0, imported.out()) == 0) {
    return Failure(prov, 3002, kLog, "setKeyPair_1");
  }
  return 0;
}

int CspImportPairWithOwnKey(HCRYPTPROV source, HCRYPTPROV target, std::span<const uint8_t> blob) {
  if (source == 0 || target == 0) return 324;
  // The pair, unwrapped with the source's own exchange key, is a key object
  // of the source context.
  ScopedKey unwrapped(source);
  if (Cp().ImportKey(source, blob.data(), Length(blob.size()), 0, 0, unwrapped.out()) == 0) {
    return Failure(source, 3002, kLog, "setKeyPair_2");
  }
  // Both contexts derive one transfer key from a text drawn for this call:
  // no text is built in, and none outlives the move.
  std::array<uint8_t, kTransferTextLength> text{};
  // The text is drawn in the source context, and a failure to draw it is 364.
  if (Cp().GenRandom(source, kTransferTextLength, text.data()) == 0) {
    return Failure(source, 364, kLog, "createTransKey");
  }
  const std::string_view secret(reinterpret_cast<const char*>(text.data()), text.size());
  ScopedKey source_transfer(source), target_transfer(target);
  // No parameter is hashed, only the text, so both contexts reach the same key from the same
  // bytes; the target derives its key only if the source's derivation succeeded.
  int r = DeriveKey(source, {}, secret, source_transfer, "createTransKey");
  if (r == 0) r = DeriveKey(target, {}, secret, target_transfer, "createTransKey");
  // The text is wiped before r is checked, so it does not outlive a failed derivation.
  std::fill(text.begin(), text.end(), 0);
  if (r != 0) return r;
  // The pair is exported twice: the first call, with a null blob, learns the length, and the
  // second fills a vector of that size.
  uint32_t length = 0;
  if (const int e = ExportPrivate(source, unwrapped.get(), source_transfer.get(), nullptr, &length,
                                  "setKeyPair_2");
      e != 0) {
    return e;
  }
  std::vector<uint8_t> moved(length);
  if (const int e = ExportPrivate(source, unwrapped.get(), source_transfer.get(), moved.data(),
                                  &length, "setKeyPair_2");
      e != 0) {
    return e;
  }
  ScopedKey imported(target);
  // The target imports with its own transfer key, which matches the source's because both contexts
  // hashed the same text.
  if (Cp().ImportKey(target, moved.data(), length, target_transfer.get(), 0, imported.out()) == 0) {
    return Failure(target, 3002, kLog, "setKeyPair_2");
  }
  return 0;
}

}  // namespace velt::certkit

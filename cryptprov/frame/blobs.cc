// Key blobs: SIMPLEBLOB (session keys under a key-encryption key),
// PUBLICKEYBLOB and PRIVATEKEYBLOB (container pairs under a wrapping key).
// Layouts are in FORMAT.md.
#include <algorithm>
#include <cstring>

#include "common/der/der.h"
#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/frame/algorithm_table.h"
#include "cryptprov/frame/frame_internal.h"

namespace velt::cryptprov {

namespace {

constexpr uint32_t kSimpleBlob = 1;
constexpr uint32_t kPublicKeyBlob = 6;
constexpr uint32_t kPrivateKeyBlob = 7;
constexpr uint32_t kWrapNone = 0;
constexpr uint32_t kWrapElGamal = 0xA020;
constexpr uint32_t kWrapAgreed = 0xAA21;
constexpr size_t kIv = KeyObject::kIvSize;
constexpr size_t kMaterial = KeyObject::kMaterialSize;

void PutLe32(SecureBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

SecureBytes TakeSecure(der::Writer& writer) {
  std::vector<uint8_t> bytes = writer.Take();
  SecureBytes out(bytes.begin(), bytes.end());
  SecureWipe(bytes.data(), bytes.size());
  return out;
}

[[noreturn]] void BadBlob(std::string_view field) {
  Fail(NTE_BAD_DATA, "key blob refused at " + std::string(field));
}

// The key-encryption key of an export or import.
struct Kek {
  uint32_t wrap = kWrapNone;
  int cipher_kind = kGostSessionKey;
  uint8_t material[kMaterial] = {};
  uint8_t iv[kIv] = {};
  int set = 0;             // ElGamal: the wrapping public key's set
  SecureBytes public_key;  // ElGamal: the wrapping public key
  ~Kek() {
    SecureWipe(material, sizeof material);
    SecureWipe(iv, sizeof iv);
  }
  std::unique_ptr<StreamCipher> Cipher() const {
    return MakeSessionCipher(cipher_kind, material, iv);
  }
};

// The set's agreement of `private_key` with `public_key`, folded by XOR in
// 64-byte pieces into the key material.
void Agree(int set, std::span<const uint8_t> public_key, std::span<const uint8_t> private_key,
           Kek& kek) {
  ParameterSet& object = RequireParameterSet(set);
  SecureBytes value(object.public_bytes());
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(SchemeLock());
    Check(object.Agree(public_key, private_key, value, length), "key agreement");
  }
  std::fill(std::begin(kek.material), std::end(kek.material), 0);
  for (size_t i = 0; i < length; ++i) kek.material[i % kMaterial] ^= value[i];
  kek.wrap = kWrapAgreed;
  kek.cipher_kind = kGostSessionKey;
}

KeyPair ExchangePair(const Context& context) {
  KeyPair kx = context.Pair(kExchangePair);
  if (context.mode() == ContextMode::kVerifyOnly || !kx.present)
    Fail(NTE_NO_KEY, "no key-exchange pair");
  return kx;
}

// The agreed key-encryption key of a public key or pair object.
void AgreedKek(const Context& context, const KeyObject& key, Kek& kek) {
  const KeyPair kx = ExchangePair(context);
  switch (key.kind) {
    case kPublicKey:
      // Another set's key read with this pair's private key would give each
      // side a different value.
      if (key.set != kx.set) Fail(NTE_BAD_KEY, "public key of another parameter set");
      Agree(key.set, key.public_key, kx.private_key, kek);
      return;
    case kExchangePair: {
      const KeyPair own = context.PairOf(key);
      Agree(own.set, own.public_key, kx.private_key, kek);
      return;
    }
    case kSignaturePair: {
      const KeyPair sig = context.PairOf(key);
      if (sig.set != kx.set) Fail(NTE_BAD_KEY, "pairs of different parameter sets");
      Agree(sig.set, sig.public_key, kx.private_key, kek);
      return;
    }
    default:
      Fail(NTE_BAD_KEY, "not a key-encryption key");
  }
}

// The key-encryption key of an export under `key` (null: none).
void ExportKek(const Context& context, const KeyObject* key, bool private_blob, Kek& kek) {
  if (key == nullptr) return;
  if (IsSessionKind(key->kind)) {
    kek.wrap = key->SessionAlgId();
    kek.cipher_kind = key->kind;
    std::memcpy(kek.material, key->material, kMaterial);
    std::memcpy(kek.iv, key->iv, kIv);
    return;
  }
  if (key->kind == kPublicKey && (private_blob || context.mode() == ContextMode::kVerifyOnly)) {
    kek.wrap = kWrapElGamal;
    kek.set = key->set;
    kek.public_key = key->public_key;
    return;
  }
  AgreedKek(context, *key, kek);
  RandomGenerator::Instance().Generate(kek.iv);
}

// The key-encryption key of an import whose blob names `wrap`.
void ImportKek(const Context& context, const KeyObject* key, uint32_t wrap, Kek& kek) {
  switch (wrap) {
    case kWrapNone:
      if (key != nullptr) Fail(NTE_BAD_KEY, "plain blob with an import key");
      return;
    case 0x681E:
    case 0x681F:
      if (key == nullptr || !IsSessionKind(key->kind) || key->SessionAlgId() != wrap)
        Fail(NTE_BAD_KEY, "import key of another cipher");
      kek.wrap = wrap;
      kek.cipher_kind = key->kind;
      std::memcpy(kek.material, key->material, kMaterial);
      return;
    case kWrapAgreed:
      if (key == nullptr) Fail(NTE_BAD_KEY, "no import key");
      AgreedKek(context, *key, kek);
      return;
    case kWrapElGamal: {
      kek.wrap = kWrapElGamal;
      return;
    }
    default:
      Fail(NTE_BAD_ALGID, "unknown wrapping");
  }
}

SecureBytes ElGamalWrap(const Kek& kek, std::span<const uint8_t> value) {
  ParameterSet& object = RequireParameterSet(kek.set);
  SecureBytes out(2 * object.public_bytes());
  size_t length = 0;
  std::lock_guard<std::mutex> lock(SchemeLock());
  Check(object.Wrap(value, kek.public_key, out, length), "key wrap");
  out.resize(length);
  return out;
}

// The unwrapped value as the set's unwrap gives it (top zero words dropped).
SecureBytes ElGamalUnwrapRaw(const KeyPair& kx, std::span<const uint8_t> c1,
                             std::span<const uint8_t> c2) {
  ParameterSet& object = RequireParameterSet(kx.set);
  if (c1.size() != object.public_bytes() || c2.size() != object.public_bytes())
    BadBlob("wrapped value");
  SecureBytes ciphertext(c1.begin(), c1.end());
  ciphertext.insert(ciphertext.end(), c2.begin(), c2.end());
  SecureBytes out(ciphertext.size());
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(SchemeLock());
    Check(object.Unwrap(ciphertext, kx.private_key, out, length), "key unwrap");
  }
  out.resize(length);
  return out;
}

// The unwrapped value zero-extended to `size` bytes.
SecureBytes ElGamalUnwrap(const KeyPair& kx, std::span<const uint8_t> c1,
                          std::span<const uint8_t> c2, size_t size) {
  SecureBytes out = ElGamalUnwrapRaw(kx, c1, c2);
  if (out.size() > size) BadBlob("wrapped value");
  out.resize(size, 0);
  return out;
}

// What a curve set's unwrap returns for `value`: each half of the value
// (zero-extended to the set's public length) without its top zero words, the
// second directly after the first. A zero top word of the first half thus
// shifts the second, so such a value cannot be rebuilt from the unwrap
// alone; false when the value does not fit the set.
bool CurveUnwrapForm(const ParameterSet& set, std::span<const uint8_t> value, SecureBytes& out) {
  const size_t half = set.private_bytes();
  if (value.size() > 2 * half) return false;
  SecureBytes padded(value.begin(), value.end());
  padded.resize(2 * half, 0);
  out.clear();
  for (size_t start : {size_t{0}, half}) {
    size_t length = half;
    while (length >= 4 && padded[start + length - 1] == 0 && padded[start + length - 2] == 0 &&
           padded[start + length - 3] == 0 && padded[start + length - 4] == 0)
      length -= 4;
    out.insert(out.end(), padded.begin() + start, padded.begin() + start + length);
  }
  return true;
}

bool IsAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// --- SIMPLEBLOB ---------------------------------------------------------

SecureBytes ExportSimple(const Context& context, const KeyObject& key, const KeyObject* kek_key) {
  if (!IsSessionKind(key.kind)) Fail(NTE_BAD_KEY, "SIMPLEBLOB of a non-session key");
  if (IsAllZero(key.material)) Fail(NTE_BAD_KEY_STATE, "empty session key");
  Kek kek;
  ExportKek(context, kek_key, false, kek);
  if (kek.wrap == kWrapNone && !key.exportable)
    Fail(NTE_BAD_KEY_STATE, "key not exportable in plain");

  der::Writer body;
  body.AddNested(der::kSequence, [&](der::Writer& w) {
    w.AddUnsigned(static_cast<uint64_t>(key.kind));
    if (kek.wrap == kWrapNone) {
      w.Add(der::kOctetString, key.iv);
      w.Add(der::kOctetString, key.material);
    } else if (kek.wrap == kWrapElGamal) {
      w.Add(der::kOctetString, key.iv);
      const SecureBytes c = ElGamalWrap(kek, key.material);
      const size_t half = c.size() / 2;
      w.Add(der::kOctetString, std::span<const uint8_t>(c).first(half));
      w.Add(der::kOctetString, std::span<const uint8_t>(c).subspan(half));
    } else {
      uint8_t stream[kIv + kMaterial];
      std::memcpy(stream, key.iv, kIv);
      std::memcpy(stream + kIv, key.material, kMaterial);
      kek.Cipher()->Encrypt(stream, stream);
      w.Add(der::kOctetString, kek.iv);
      w.Add(der::kOctetString, std::span<const uint8_t>(stream, kIv));
      w.Add(der::kOctetString, std::span<const uint8_t>(stream + kIv, kMaterial));
      SecureWipe(stream, sizeof stream);
    }
  });
  SecureBytes blob = {1, 2, 0, 0};
  PutLe32(blob, key.SessionAlgId());
  PutLe32(blob, kek.wrap);
  const SecureBytes der_body = TakeSecure(body);
  blob.insert(blob.end(), der_body.begin(), der_body.end());
  return blob;
}

std::span<const uint8_t> ReadOctets(der::Reader& r, size_t size, std::string_view field) {
  auto v = r.Read(der::kOctetString);
  if (!v || (size != 0 && v->size() != size)) BadBlob(field);
  return *v;
}

std::shared_ptr<KeyObject> ImportSimple(const Context& context, std::span<const uint8_t> blob,
                                        const KeyObject* import_key) {
  if (blob.size() < 12 || blob[1] != 2 || blob[2] != 0 || blob[3] != 0) BadBlob("header");
  const uint32_t alg = GetLe32(&blob[4]);
  const uint32_t wrap = GetLe32(&blob[8]);
  if (alg != 0x681E && alg != 0x681F) Fail(NTE_BAD_ALGID, "SIMPLEBLOB of an unknown cipher");
  const int kind = alg == 0x681E ? kKarstSessionKey : kGostSessionKey;

  der::Reader outer(blob.subspan(12));
  // SimpleBlobBody ::= SEQUENCE { kind INTEGER, OCTET STRING... }
  auto r = outer.Enter(der::kSequence);
  if (!r || !outer.empty()) BadBlob("body");
  auto read_kind = r->ReadUnsigned();
  if (!read_kind || *read_kind != static_cast<uint64_t>(kind)) BadBlob("kind");

  Kek kek;
  ImportKek(context, import_key, wrap, kek);
  auto key = std::make_shared<KeyObject>(kind);
  if (wrap == kWrapNone) {
    auto iv = ReadOctets(*r, kIv, "vector");
    auto material = ReadOctets(*r, kMaterial, "key");
    std::copy(iv.begin(), iv.end(), key->iv);
    std::copy(material.begin(), material.end(), key->material);
  } else if (wrap == kWrapElGamal) {
    const KeyPair kx = ExchangePair(context);
    auto iv = ReadOctets(*r, kIv, "vector");
    auto c1 = ReadOctets(*r, 0, "wrapped key");
    auto c2 = ReadOctets(*r, 0, "wrapped key");
    const SecureBytes material = ElGamalUnwrap(kx, c1, c2, kMaterial);
    std::copy(iv.begin(), iv.end(), key->iv);
    std::copy(material.begin(), material.end(), key->material);
  } else {
    auto kek_iv = ReadOctets(*r, kIv, "key-encryption vector");
    auto iv = ReadOctets(*r, kIv, "vector");
    auto material = ReadOctets(*r, kMaterial, "key");
    std::copy(kek_iv.begin(), kek_iv.end(), kek.iv);
    uint8_t stream[kIv + kMaterial];
    std::copy(iv.begin(), iv.end(), stream);
    std::copy(material.begin(), material.end(), stream + kIv);
    kek.Cipher()->Decrypt(stream, stream);
    std::memcpy(key->iv, stream, kIv);
    std::memcpy(key->material, stream + kIv, kMaterial);
    SecureWipe(stream, sizeof stream);
  }
  if (!r->empty()) BadBlob("end of body");
  return key;
}

// --- PUBLICKEYBLOB ------------------------------------------------------

constexpr uint8_t kDhMagic[4] = {0, 'D', 'H', '1'};
constexpr uint8_t kEcMagic[4] = {0, 'E', 'C', '1'};

SecureBytes ExportPublic(const Context& context, const KeyObject& key) {
  uint32_t alg = 0;
  int set = 0;
  SecureBytes public_key;
  if (key.kind == kPublicKey) {
    alg = key.alg_id;
    set = key.set;
    public_key = key.public_key;
  } else if (key.kind == kExchangePair || key.kind == kSignaturePair) {
    const KeyPair pair = context.PairOf(key);
    alg = pair.alg_id;
    set = pair.set;
    public_key = pair.public_key;
  } else {
    Fail(NTE_BAD_KEY, "PUBLICKEYBLOB of a session key");
  }
  SecureBytes blob = {6, 2, 0, 0};
  PutLe32(blob, alg);
  const uint8_t* magic = IsCurveSet(set) ? kEcMagic : kDhMagic;
  blob.insert(blob.end(), magic, magic + 4);
  PutLe32(blob, static_cast<uint32_t>(public_key.size() * 8));
  blob.insert(blob.end(), public_key.begin(), public_key.end());
  return blob;
}

std::shared_ptr<KeyObject> ImportPublic(std::span<const uint8_t> blob) {
  if (blob.size() < 16 || blob[1] != 2 || blob[2] != 0 || blob[3] != 0) BadBlob("header");
  const uint32_t alg = GetLe32(&blob[4]);
  int set = ParameterSetOfAlgId(alg);
  if (set == 0) set = 8;  // An identifier without a set stands for set 8.
  ParameterSet& object = RequireParameterSet(set);
  const uint8_t* magic = IsCurveSet(set) ? kEcMagic : kDhMagic;
  if (!std::equal(magic, magic + 4, &blob[8])) BadBlob("magic");
  const auto public_key = blob.subspan(16);
  if (public_key.size() != object.public_bytes() || GetLe32(&blob[12]) != public_key.size() * 8)
    BadBlob("public key length");
  {
    // A key outside the set's group (or off its curve) would agree on a
    // constant or leave a wrapped key in clear.
    std::lock_guard<std::mutex> lock(SchemeLock());
    if (object.CheckPublicKey(public_key) != kNoError) Fail(NTE_BAD_KEY, "public key refused");
  }
  auto key = std::make_shared<KeyObject>(kPublicKey);
  key->alg_id = alg;
  key->set = set;
  key->public_key.assign(public_key.begin(), public_key.end());
  return key;
}

// --- PRIVATEKEYBLOB -----------------------------------------------------

SecureBytes ExportPrivate(const Context& context, const KeyObject& key, const KeyObject* kek_key) {
  if (key.kind != kExchangePair && key.kind != kSignaturePair)
    Fail(NTE_BAD_KEY, "PRIVATEKEYBLOB of a non-pair key");
  const KeyPair pair = context.PairOf(key);
  if (kek_key == nullptr) Fail(NTE_BAD_KEY, "PRIVATEKEYBLOB without a wrapping key");
  Kek kek;
  ExportKek(context, kek_key, true, kek);

  der::Writer body;
  body.AddNested(der::kSequence, [&](der::Writer& w) {
    const uint8_t kind[4] = {0, 0, 0, static_cast<uint8_t>(key.kind)};
    w.Add(der::kInteger, kind);
    if (kek.wrap == kWrapElGamal) {
      for (const SecureBytes* part : {&pair.private_key, &pair.public_key}) {
        const SecureBytes c = ElGamalWrap(kek, *part);
        const size_t half = c.size() / 2;
        w.Add(der::kOctetString, std::span<const uint8_t>(c).first(half));
        w.Add(der::kOctetString, std::span<const uint8_t>(c).subspan(half));
      }
    } else {
      SecureBytes stream(pair.private_key.begin(), pair.private_key.end());
      stream.insert(stream.end(), pair.public_key.begin(), pair.public_key.end());
      kek.Cipher()->Encrypt(stream, stream);
      w.Add(der::kOctetString, kek.iv);
      w.Add(der::kOctetString, std::span<const uint8_t>(stream).first(pair.private_key.size()));
      w.Add(der::kOctetString, std::span<const uint8_t>(stream).subspan(pair.private_key.size()));
    }
  });
  const SecureBytes der_body = TakeSecure(body);
  SecureBytes blob = {7, 2, 0, 0};
  PutLe32(blob, pair.alg_id);
  PutLe32(blob, kek.wrap);
  PutLe32(blob, static_cast<uint32_t>(der_body.size() * 8));
  blob.insert(blob.end(), der_body.begin(), der_body.end());
  return blob;
}

uintptr_t ImportPrivate(Context& context, std::span<const uint8_t> blob,
                        const KeyObject* import_key) {
  if (context.mode() == ContextMode::kVerifyOnly)
    Fail(NTE_PERM, "private key in a verification context");
  if (blob.size() < 16 || blob[1] != 2 || blob[2] != 0 || blob[3] != 0) BadBlob("header");
  const uint32_t alg = GetLe32(&blob[4]);
  const uint32_t wrap = GetLe32(&blob[8]);
  const auto body = blob.subspan(16);
  if (GetLe32(&blob[12]) != body.size() * 8) BadBlob("body length");
  int set = ParameterSetOfAlgId(alg);
  if (set == 0) set = 8;
  ParameterSet& object = RequireParameterSet(set);
  if (wrap == kWrapNone) Fail(NTE_BAD_KEY, "PRIVATEKEYBLOB without a wrapping key");

  der::Reader outer(body);
  // PrivateKeyBlobBody ::= SEQUENCE { kind INTEGER (4 octets), OCTET STRING... }
  auto r = outer.Enter(der::kSequence);
  if (!r || !outer.empty()) BadBlob("body");
  auto kind_octets = r->Read(der::kInteger);
  if (!kind_octets || kind_octets->size() != 4 || (*kind_octets)[0] != 0 ||
      (*kind_octets)[1] != 0 || (*kind_octets)[2] != 0)
    BadBlob("kind");
  const int kind = (*kind_octets)[3];
  if (kind != kExchangePair && kind != kSignaturePair) BadBlob("kind");

  Kek kek;
  ImportKek(context, import_key, wrap, kek);
  KeyPair pair;
  // A public key that came through a curve unwrap, as the unwrap gave it:
  // it is compared with the public key of the private key in that form.
  const ParameterSet* curve_unwrap = nullptr;
  SecureBytes unwrapped_public;
  if (wrap == kWrapElGamal) {
    const KeyPair kx = ExchangePair(context);
    auto p1 = ReadOctets(*r, 0, "wrapped private key");
    auto p2 = ReadOctets(*r, 0, "wrapped private key");
    auto q1 = ReadOctets(*r, 0, "wrapped public key");
    auto q2 = ReadOctets(*r, 0, "wrapped public key");
    pair.private_key = ElGamalUnwrap(kx, p1, p2, object.private_bytes());
    if (IsCurveSet(kx.set)) {
      curve_unwrap = &RequireParameterSet(kx.set);
      unwrapped_public = ElGamalUnwrapRaw(kx, q1, q2);
    } else {
      pair.public_key = ElGamalUnwrap(kx, q1, q2, object.public_bytes());
    }
  } else {
    auto kek_iv = ReadOctets(*r, kIv, "key-encryption vector");
    auto private_key = ReadOctets(*r, object.private_bytes(), "private key");
    auto public_key = ReadOctets(*r, object.public_bytes(), "public key");
    std::copy(kek_iv.begin(), kek_iv.end(), kek.iv);
    SecureBytes stream(private_key.begin(), private_key.end());
    stream.insert(stream.end(), public_key.begin(), public_key.end());
    kek.Cipher()->Decrypt(stream, stream);
    pair.private_key.assign(stream.begin(), stream.begin() + private_key.size());
    pair.public_key.assign(stream.begin() + private_key.size(), stream.end());
  }
  if (!r->empty()) BadBlob("end of body");
  // A wrong wrapping key gives bytes that are not a pair: refuse them.
  {
    SecureBytes derived(object.public_bytes());
    size_t length = 0;
    std::lock_guard<std::mutex> lock(SchemeLock());
    if (object.PublicKey(pair.private_key, derived, length) != kNoError) BadBlob("key pair");
    derived.resize(length);
    if (curve_unwrap != nullptr) {
      SecureBytes expected;
      if (!CurveUnwrapForm(*curve_unwrap, derived, expected) || expected != unwrapped_public)
        BadBlob("key pair");
      pair.public_key = derived;
    } else if (derived != pair.public_key) {
      BadBlob("key pair");
    }
  }
  pair.present = true;
  pair.set = set;
  pair.alg_id = AlgIdOfParameterSet(set);
  pair.oid = std::string(OidOfAlgId(pair.alg_id));
  pair.date = LocalDateNow();
  if (context.mode() == ContextMode::kNewKeySet) return context.SetPair(kind, std::move(pair));
  auto key = std::make_shared<KeyObject>(kind);
  key->own_pair = std::make_unique<KeyPair>(std::move(pair));
  return context.keys.Add(std::move(key));
}

}  // namespace

SecureBytes ExportKeyBlob(Context& context, KeyObject& key, KeyObject* export_key,
                          uint32_t blob_type) {
  switch (blob_type) {
    case kSimpleBlob:
      return ExportSimple(context, key, export_key);
    case kPublicKeyBlob:
      return ExportPublic(context, key);
    case kPrivateKeyBlob:
      return ExportPrivate(context, key, export_key);
    default:
      Fail(NTE_BAD_TYPE, "unknown blob type");
  }
}

uintptr_t ImportKeyBlob(Context& context, std::span<const uint8_t> blob, KeyObject* import_key,
                        bool exportable) {
  if (blob.empty()) BadBlob("type");
  switch (blob[0]) {
    case kSimpleBlob: {
      auto key = ImportSimple(context, blob, import_key);
      key->exportable = exportable;
      return context.keys.Add(std::move(key));
    }
    case kPublicKeyBlob:
      return context.keys.Add(ImportPublic(blob));
    case kPrivateKeyBlob:
      return ImportPrivate(context, blob, import_key);
    default:
      Fail(NTE_BAD_TYPE, "unknown blob type");
  }
}

}  // namespace velt::cryptprov

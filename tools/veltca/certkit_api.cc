/*
 * Binds libcertkit.so's exports into one CertkitApi table on first use and wraps them. A
 * parameter-set table maps set numbers and ALG_IDs. SignatureAlgorithmOf derives the signature and
 * digest OIDs from a PUBLICKEYBLOB through the library's own OID listing. KeyContainer owns a
 * provider context opened over a container's encoded bytes. Every library call reports failure by
 * a nonzero code, which Check turns into an Error naming the step. Output buffers are given a
 * fixed maximum size, their length is passed in and out, and they are then trimmed to what the
 * library wrote.
 */
#include "tools/veltca/certkit_api.h"

#include <dlfcn.h>
#include <string.h>

#include <array>
#include <string_view>
#include <utility>

#include "common/der/der.h"
#include "platform/error.h"
#include "platform/home.h"

namespace velt::ca {
namespace {

constexpr int kRegistryLoad = 25;
constexpr uint32_t kNewKeySet = 8;
constexpr uint32_t kSignatureKey = 2;
constexpr uint32_t kClassSignature = 0x2000;
constexpr uint32_t kNewExchangeKeySet = 51;
constexpr uint32_t kNewSignatureKeySet = 52;
// The provider never makes a container larger than this.
constexpr uint32_t kMaxContainer = 65535;
constexpr uint32_t kMaxPublicKeyBlob = 4096;
constexpr uint32_t kMaxSignature = 512;
constexpr size_t kMaxContainerName = 260;

// clang-format off
constexpr std::array<ParameterSet, 12> kSets = {{
    {3, 0xAA32, "the provider's 1024-bit group, GOST R 34.10-94"},
    {4, 0xAA33, "GOST R 34.10-94 CryptoPro-A"},
    {5, 0xAA34, "GOST R 34.10-94 CryptoPro-B"},
    {6, 0xAA35, "GOST R 34.10-94 CryptoPro-C"},
    {7, 0xAA36, "GOST R 34.10-94 CryptoPro-D"},
    {8, 0xAA21, "the provider's 512-bit group, its own signature scheme"},
    {11, 0xAA3A, "GOST R 34.10-2001 CryptoPro-A curve"},
    {12, 0xAA3F, "GOST R 34.10-2001 CryptoPro-B curve"},
    {13, 0xAA40, "GOST R 34.10-2001 CryptoPro-C curve"},
    {27, 0xAA3B, "NIST P-256, GOST R 34.10-2001 equations"},
    {28, 0xAA3C, "NIST P-384, GOST R 34.10-2001 equations"},
    {29, 0xAA3D, "NIST P-521, GOST R 34.10-2001 equations"},
}};
// clang-format on

template <typename F>
void Bind(void* library, const char* name, F& out) {
  // A missing export throws instead of leaving a null pointer in the table, so every member of a
  // returned CertkitApi has been bound.
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) throw Error(ENOENT, std::string("libcertkit.so has no ") + name);
}

CertkitApi Load() {
  const std::string path = ExecutableDirectory() + "libcertkit.so";
  // RTLD_NOW resolves all of the library's symbols at load time, so an unresolved dependency fails
  // here rather than at some later call. RTLD_LOCAL keeps its symbols from serving objects loaded
  // afterwards.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw Error(ENOENT, "cannot load " + path + ": " + (why != nullptr ? why : "unknown"));
  }
  // Value-initialized, so every pointer starts null before it is bound.
  CertkitApi api{};
  Bind(library, "CSPOpenContext", api.OpenContext);
  Bind(library, "CSPCloseContext", api.CloseContext);
  Bind(library, "CSPSetProvParam", api.SetProvParam);
  Bind(library, "CSPOIDtoHashOID", api.OIDtoHashOID);
  Bind(library, "CSPOIDInfo", api.OIDInfo);
  Bind(library, "CSPSetSign", api.SetSign);
  Bind(library, "CSPCheckSign", api.CheckSign);
  Bind(library, "CSPExportPublicKey", api.ExportPublicKey);
  Bind(library, "CSPHashPublicKey", api.HashPublicKey);
  Bind(library, "CrtOpenStore", api.OpenStore);
  Bind(library, "CrtSetStoreProperty", api.SetStoreProperty);
  Bind(library, "CrtCloseStore", api.CloseStore);
  Bind(library, "AddCertificate", api.AddCertificate);
  Bind(library, "AddCACertificate", api.AddCACertificate);
  Bind(library, "AddCRL", api.AddCRL);
  Bind(library, "CreateUserStore", api.CreateUserStore);
  Bind(library, "GetCertSubjectInfo", api.GetCertSubjectInfo);
  Bind(library, "GetCRLIssuerInfo", api.GetCRLIssuerInfo);
  return api;
}

void Check(int result, const std::string& step) {
  // The library's result doubles as the Error's code, and the text repeats it after the step.
  if (result != 0) throw Error(result, step + " failed with code " + std::to_string(result));
}

// The OID the binding's table gives the signature algorithm `name`.
std::string SignatureOidNamed(std::string_view name) {
  constexpr uint32_t kFields = 8;
  // The fixed-width rows go to the library as one contiguous buffer, starting from their first
  // row. `count` goes in as the row capacity and comes back as the number of rows filled.
  char names[kFields][CERTKIT_OID_FIELD] = {};
  char oids[kFields][CERTKIT_OID_FIELD] = {};
  uint32_t count = kFields;
  Check(Certkit().OIDInfo(kClassSignature, &count, names[0], oids[0]),
        "listing the signature algorithms");
  // Both bounds are kept, so a returned count larger than the rows given cannot read past them.
  for (uint32_t i = 0; i < count && i < kFields; ++i) {
    if (name == names[i]) return oids[i];
  }
  throw Error(ENOENT, "the library lists no " + std::string(name));
}

}  // namespace

const CertkitApi& Certkit() {
  // A function-local static is built once, on the first call. If Load throws, the static stays
  // unbuilt and the next call tries again.
  static const CertkitApi api = Load();
  return api;
}

const ParameterSet* FindParameterSet(int number) {
  for (const ParameterSet& s : kSets) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

const ParameterSet* ParameterSetOfAlgId(uint32_t alg_id) {
  // Both ALG_IDs lead to the same set-8 entry of the table.
  if (alg_id == 0xAA02) alg_id = 0xAA21;
  for (const ParameterSet& s : kSets) {
    if (s.alg_id == alg_id) return &s;
  }
  return nullptr;
}

std::string ParameterSetList() {
  std::string out;
  for (const ParameterSet& s : kSets) {
    // With the table above this yields "3, 4, 5, 6, 7, 8, 11, 12, 13, 27, 28, 29".
    if (!out.empty()) out += ", ";
    out += std::to_string(s.number);
  }
  return out;
}

SignatureAlgorithm SignatureAlgorithmOf(std::span<const uint8_t> blob) {
  // PUBLICKEYBLOB: 06 02 00 00, then the ALG_ID of the key's parameter set
  // (32-bit little-endian), the key's kind, its length in bits, the key.
  if (blob.size() < 16 || blob[0] != 6 || blob[1] != 2) {
    throw Error(EINVAL, "the public key is not a PUBLICKEYBLOB");
  }
  // Little-endian assembly: bytes 3A AA 00 00 give 0xAA3A, which is set 11. The top byte is cast
  // first so its shift is done unsigned.
  const uint32_t alg_id =
      blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<uint32_t>(blob[7]) << 24);
  SignatureAlgorithm algorithm;
  algorithm.set = ParameterSetOfAlgId(alg_id);
  if (algorithm.set == nullptr) {
    throw Error(EINVAL, "the public key is of no known parameter set");
  }
  // Set 8 keys sign with the provider's own scheme, every other set with
  // the GOST R 34.10 equations.
  algorithm.oid = SignatureOidNamed(algorithm.set->number == 8 ? "CALG_SGKARST" : "CALG_TGR3410");
  char digest[CERTKIT_OID_FIELD] = {};
  Check(Certkit().OIDtoHashOID(algorithm.oid.c_str(), digest, sizeof digest),
        "finding the digest of " + algorithm.oid);
  // The call can succeed and still return an empty string, meaning the library pairs no digest
  // with this OID.
  if (digest[0] == '\0') throw Error(ENOENT, "no digest goes with " + algorithm.oid);
  algorithm.digest_oid = digest;
  return algorithm;
}

std::string ContainerName(std::span<const uint8_t> encoded) {
  // Container ::= SEQUENCE { version ENUMERATED, name PrintableString, ... }
  der::Reader outer(encoded);
  auto container = outer.Enter(der::kSequence);
  // Exactly one SEQUENCE is allowed, with nothing after it.
  if (!container || !outer.empty()) throw Error(EINVAL, "not a key container");
  auto version = container->Read(der::kEnumerated);
  auto name = container->Read(der::kPrintableString);
  // The version is read only to step past it; its value is not checked.
  if (!version || !name || name->empty() || name->size() > kMaxContainerName) {
    throw Error(EINVAL, "not a key container");
  }
  // The name goes into messages: printable characters only.
  for (uint8_t c : *name) {
    if (c < 0x20 || c > 0x7E) throw Error(EINVAL, "a key container with an unreadable name");
  }
  return std::string(name->begin(), name->end());
}

KeyContainer KeyContainer::Create(const std::string& name, const ParameterSet& set) {
  const CertkitApi& api = Certkit();
  const uint32_t alg_id = set.alg_id;
  // Both new-key parameters are set to the same ALG_ID before OpenContext, so both pairs it makes
  // under kNewKeySet fall in the chosen set.
  Check(api.SetProvParam(kNewExchangeKeySet, reinterpret_cast<const uint8_t*>(&alg_id)),
        "choosing the parameter set of new key-exchange keys");
  Check(api.SetProvParam(kNewSignatureKeySet, reinterpret_cast<const uint8_t*>(&alg_id)),
        "choosing the parameter set of new signature keys");
  std::vector<uint8_t> encoded(kMaxContainer);
  uint32_t length = kMaxContainer;
  CertkitProv prov = 0;
  // The library writes the encoded container into `encoded` and its size into `length`, which then
  // trims the buffer.
  Check(api.OpenContext(&prov, name.c_str(), kRegistryLoad, 0, kNewKeySet, encoded.data(), &length,
                        nullptr),
        "making a key container");
  encoded.resize(length);
  return KeyContainer(prov, std::move(encoded), name);
}

KeyContainer KeyContainer::Open(std::vector<uint8_t> encoded) {
  // The name is read and checked from the bytes first, because OpenContext takes it alongside them
  // and every failure message names it.
  std::string name = ContainerName(encoded);
  auto length = static_cast<uint32_t>(encoded.size());
  CertkitProv prov = 0;
  Check(Certkit().OpenContext(&prov, name.c_str(), kRegistryLoad, 0, 0, encoded.data(), &length,
                              nullptr),
        "opening key container " + name);
  return KeyContainer(prov, std::move(encoded), std::move(name));
}

KeyContainer::~KeyContainer() {
  // A moved-from object has prov_ 0 and an empty encoded_, so neither step runs for it.
  if (prov_ != 0) Certkit().CloseContext(&prov_);
  // The container holds both private keys.
  if (!encoded_.empty()) ::explicit_bzero(encoded_.data(), encoded_.size());
}

KeyContainer::KeyContainer(KeyContainer&& other) noexcept
    : prov_(std::exchange(other.prov_, 0)),
      encoded_(std::move(other.encoded_)),
      name_(std::move(other.name_)) {}

std::vector<uint8_t> KeyContainer::PublicKey(uint32_t key_spec) const {
  // Room for kMaxPublicKeyBlob bytes is offered, and the length the library reports trims the
  // blob.
  std::vector<uint8_t> blob(kMaxPublicKeyBlob);
  uint32_t length = kMaxPublicKeyBlob;
  Check(Certkit().ExportPublicKey(prov_, key_spec, blob.data(), &length),
        "exporting the public key of " + name_);
  blob.resize(length);
  return blob;
}

std::vector<uint8_t> KeyContainer::KeyDigest(uint32_t key_spec) const {
  // The store's own-key digest: GOST R 34.11-94 of the PUBLICKEYBLOB.
  constexpr char kKeyDigestOid[] = "1.3.6.1.4.1.32473.1.1.1";
  // A 128-byte buffer is offered, and the length the library returns trims it.
  std::vector<uint8_t> digest(128);
  uint32_t length = static_cast<uint32_t>(digest.size());
  Check(Certkit().HashPublicKey(prov_, key_spec, kKeyDigestOid, digest.data(), &length),
        "hashing the public key of " + name_);
  digest.resize(length);
  return digest;
}

std::vector<uint8_t> KeyContainer::Sign(const std::string& digest_oid,
                                        std::span<const uint8_t> data) const {
  std::vector<uint8_t> signature(kMaxSignature);
  uint32_t length = kMaxSignature;
  // Always signs with the signature pair (kSignatureKey), whichever pairs the container holds.
  // digest_oid chooses the hash.
  Check(Certkit().SetSign(prov_, digest_oid.c_str(), kSignatureKey, data.data(),
                          static_cast<uint32_t>(data.size()), signature.data(), &length),
        "signing with " + name_);
  signature.resize(length);
  return signature;
}

bool KeyContainer::Verifies(const std::string& digest_oid, std::span<const uint8_t> data,
                            std::span<const uint8_t> signature,
                            std::span<const uint8_t> public_key_blob) const {
  // Any nonzero code counts as not verifying. Unlike the other calls, this one returns false
  // instead of throwing.
  return Certkit().CheckSign(prov_, digest_oid.c_str(), data.data(),
                             static_cast<uint32_t>(data.size()), signature.data(),
                             static_cast<uint32_t>(signature.size()), public_key_blob.data(),
                             static_cast<uint32_t>(public_key_blob.size())) == 0;
}

}  // namespace velt::ca

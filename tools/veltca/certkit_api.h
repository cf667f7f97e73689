// libcertkit.so as veltca uses it: loaded with dlopen from beside the
// program (the library finds the provider itself), the exports bound by
// name, and a provider context on a key container held in a file.
//
// Every failure throws velt::Error with the library's code and a text
// naming the step. One thread.
#ifndef VELT_TOOLS_VELTCA_CERTKIT_API_H_
#define VELT_TOOLS_VELTCA_CERTKIT_API_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "certkit/certkit_exports.h"

namespace velt::ca {

struct CertkitApi {
  decltype(&::CSPOpenContext) OpenContext;
  decltype(&::CSPCloseContext) CloseContext;
  decltype(&::CSPSetProvParam) SetProvParam;
  decltype(&::CSPOIDtoHashOID) OIDtoHashOID;
  decltype(&::CSPOIDInfo) OIDInfo;
  decltype(&::CSPSetSign) SetSign;
  decltype(&::CSPCheckSign) CheckSign;
  decltype(&::CSPExportPublicKey) ExportPublicKey;
  decltype(&::CSPHashPublicKey) HashPublicKey;
  // The store, for filling key folders.
  decltype(&::CrtOpenStore) OpenStore;
  decltype(&::CrtSetStoreProperty) SetStoreProperty;
  decltype(&::CrtCloseStore) CloseStore;
  decltype(&::AddCertificate) AddCertificate;
  decltype(&::AddCACertificate) AddCACertificate;
  decltype(&::AddCRL) AddCRL;
  decltype(&::CreateUserStore) CreateUserStore;
  decltype(&::GetCertSubjectInfo) GetCertSubjectInfo;
  decltype(&::GetCRLIssuerInfo) GetCRLIssuerInfo;
};

// The library, loaded on the first call. Throws when it or an export is
// missing.
const CertkitApi& Certkit();

// Key pairs are made in a parameter set, named by its number.
struct ParameterSet {
  int number;
  uint32_t alg_id;
  const char* domain;
};
// The set of `number`, nullptr when there is none.
const ParameterSet* FindParameterSet(int number);
// The set of an ALG_ID (0xAA02 is set 8 too), nullptr when there is none.
const ParameterSet* ParameterSetOfAlgId(uint32_t alg_id);
std::string ParameterSetList();  // "3, 4, 5, ..." for usage texts

// The signature algorithm of a public key: the provider's own for its set
// 8 keys, GOST R 34.10 for every other set.
struct SignatureAlgorithm {
  std::string oid;         // signature (and subject key) algorithm
  std::string digest_oid;  // its companion digest
  const ParameterSet* set;
};
// Read from the PUBLICKEYBLOB's ALG_ID; throws for a blob that is not one.
SignatureAlgorithm SignatureAlgorithmOf(std::span<const uint8_t> public_key_blob);

// A provider context on one key container; closed when it goes.
class KeyContainer {
 public:
  // Both key pairs made anew in parameter set `set` under the container
  // name `name`; encoded() holds the container to keep.
  static KeyContainer Create(const std::string& name, const ParameterSet& set);
  // The container in `encoded` (as Create gave it).
  static KeyContainer Open(std::vector<uint8_t> encoded);

  ~KeyContainer();
  KeyContainer(KeyContainer&& other) noexcept;
  KeyContainer& operator=(KeyContainer&&) = delete;
  KeyContainer(const KeyContainer&) = delete;
  KeyContainer& operator=(const KeyContainer&) = delete;

  const std::vector<uint8_t>& encoded() const { return encoded_; }
  const std::string& name() const { return name_; }
  // The PUBLICKEYBLOB of the signature pair.
  std::vector<uint8_t> SignaturePublicKey() const { return PublicKey(kSignaturePair); }
  // The PUBLICKEYBLOB of a pair: kExchangePair or kSignaturePair.
  std::vector<uint8_t> PublicKey(uint32_t key_spec) const;
  // The digest of a pair's public key by which the store finds the
  // certificate of its own key: the serial number of such a certificate.
  std::vector<uint8_t> KeyDigest(uint32_t key_spec) const;
  static constexpr uint32_t kExchangePair = 1;
  static constexpr uint32_t kSignaturePair = 2;
  // The signature pair's signature of `data` under `digest_oid`, as the
  // provider gives it.
  std::vector<uint8_t> Sign(const std::string& digest_oid, std::span<const uint8_t> data) const;
  // True when `signature` of `data` verifies under `public_key_blob`.
  bool Verifies(const std::string& digest_oid, std::span<const uint8_t> data,
                std::span<const uint8_t> signature, std::span<const uint8_t> public_key_blob) const;

 private:
  KeyContainer(CertkitProv prov, std::vector<uint8_t> encoded, std::string name)
      : prov_(prov), encoded_(std::move(encoded)), name_(std::move(name)) {}

  CertkitProv prov_ = 0;
  std::vector<uint8_t> encoded_;
  std::string name_;
};

// The name a container was made with: the PrintableString after its
// version. Throws when the bytes are not a container.
std::string ContainerName(std::span<const uint8_t> encoded);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_CERTKIT_API_H_

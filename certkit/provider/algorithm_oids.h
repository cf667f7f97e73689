// The algorithms certificates and CMS messages name by object identifier,
// and the provider's algorithm identifiers (ALG_ID) they stand for; the
// companion digest or MAC of a signature or cipher; the default identifier
// of each algorithm class. Constant tables: thread-safe.
#ifndef VELT_CERTKIT_PROVIDER_ALGORITHM_OIDS_H_
#define VELT_CERTKIT_PROVIDER_ALGORITHM_OIDS_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace velt::certkit {

// Algorithm classes: the ALG_ID's bits 13 to 15.
inline constexpr uint32_t kClassSignature = 0x2000;
inline constexpr uint32_t kClassDataEncrypt = 0x6000;
inline constexpr uint32_t kClassHash = 0x8000;
inline constexpr uint32_t kClassKeyExchange = 0xA000;

struct AlgorithmOid {
  std::string_view oid;
  uint32_t alg_id;
  std::string_view name;  // CALG_...
  uint32_t alg_class;
};

// Every algorithm of the table, hashes first, in the order CSPOIDInfo lists
// them within a class.
std::span<const AlgorithmOid> AlgorithmOids();
// The ALG_ID of `oid`; 0 for an OID the table does not hold.
uint32_t AlgIdOfOid(std::string_view oid);
// The digest (of a signature) or MAC (of a cipher) that goes with `oid`;
// empty for any other OID.
std::string_view CompanionOid(std::string_view oid);
// The default OID of an algorithm class; empty for another class.
std::string_view DefaultOidOfClass(uint32_t alg_class);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_ALGORITHM_OIDS_H_

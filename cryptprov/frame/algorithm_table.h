// The provider's algorithm table (24 entries, in the order the algorithm
// enumerations report them), the translations between OID text and ALG_ID,
// and the parameter set chosen by a key-exchange ALG_ID. Constant data;
// thread-safe.
#ifndef VELT_CRYPTPROV_FRAME_ALGORITHM_TABLE_H_
#define VELT_CRYPTPROV_FRAME_ALGORITHM_TABLE_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace velt::cryptprov {

struct AlgorithmEntry {
  uint32_t alg_id;
  std::string_view name;
  uint32_t bits;
  std::string_view oid;
};

std::span<const AlgorithmEntry> AlgorithmTable();

// The first entry with `oid`; an unknown OID gives 0xAA21.
uint32_t AlgIdOfOid(std::string_view oid);
// The first entry with `alg_id`; an identifier without one gives
// "1.3.6.1.4.1.32473.1.4.4".
std::string_view OidOfAlgId(uint32_t alg_id);

// The parameter set of a key-exchange ALG_ID; 0 when it has none.
int ParameterSetOfAlgId(uint32_t alg_id);
// The ALG_ID that names `set` (set 0 is named like set 8).
uint32_t AlgIdOfParameterSet(int set);
// Whether `set` is one of the elliptic-curve sets.
bool IsCurveSet(int set);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_FRAME_ALGORITHM_TABLE_H_

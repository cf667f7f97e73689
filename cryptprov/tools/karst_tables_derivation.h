// The recipe that produced the constant tables of the provider's own
// algorithms (algorithms/karst_tables.cc), kept so that anyone can re-derive
// them: the generator program prints them and a test compares.
//
// Stream: SHA-512(seed || i as 4 bytes, most significant first) for
// i = 0, 1, 2, ..., concatenated; seed is the ASCII text kKarstTablesSeed.
// A draw below n takes the next two stream bytes v (most significant first)
// and accepts v % n when v < 65536 - 65536 % n, else draws again.
// Tables, in this order, are shuffled by Fisher-Yates (for i = 255 down to 1,
// swap entry i with entry draw(i + 1)) from the identity permutation or from
// 128 ones followed by 128 zeros: cipher inner, cipher outer, imitation first
// inner, outer, imitation second inner, outer, hash inner, outer (identity);
// gamma filter, gamma feedback, key-update filter, key-update feedback (bits).
// The gamma offset is the next stream byte.
#ifndef VELT_CRYPTPROV_TOOLS_KARST_TABLES_DERIVATION_H_
#define VELT_CRYPTPROV_TOOLS_KARST_TABLES_DERIVATION_H_

#include <string>

#include "cryptprov/algorithms/karst_tables.h"

namespace velt::cryptprov {

inline constexpr char kKarstTablesSeed[] = "velt cryptprov: own symmetric algorithm tables, set 1";

KarstTables DeriveKarstTables();

// The tables as the C++ initializer committed in karst_tables.cc.
std::string FormatKarstTables(const KarstTables& tables);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_TOOLS_KARST_TABLES_DERIVATION_H_

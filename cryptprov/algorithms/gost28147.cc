#include "cryptprov/algorithms/gost28147.h"

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

constexpr Gost28147Tables kProviderTables(kGost28147ParamZ);

}  // namespace

const Gost28147Tables& ProviderGost28147Tables() { return kProviderTables; }

void Gost28147::Clear() { SecureWipe(key_, sizeof(key_)); }

}  // namespace velt::cryptprov

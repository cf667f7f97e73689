/*
 * Holds three constant tables and the lookups over them. Each lookup scans its table in order,
 * compares the OID or class exactly and returns the first match, or 0 or an empty view when
 * nothing matches. The first table maps an OID to its ALG_ID, name and class. The second pairs a
 * signature or cipher OID with its companion. The third gives one OID per class. The returned
 * views point into static constant storage, so they stay valid for the whole run.
 */
#include "certkit/provider/algorithm_oids.h"

#include <array>

namespace velt::certkit {

namespace {

// clang-format off
constexpr std::array<AlgorithmOid, 11> kAlgorithms = {{
    {"1.3.6.1.4.1.32473.1.4.4", 0xAA21, "CALG_KARSTDH", kClassKeyExchange},
    {"1.3.6.1.4.1.32473.1.3.4", 0xA020, "CALG_ELGAM", kClassKeyExchange},
    {"1.3.6.1.4.1.32473.1.1.1", 0x801C, "CALG_HSKARST", kClassHash},
    {"1.3.6.1.4.1.32473.1.2.1", 0x801D, "CALG_TGR3411", kClassHash},
    {"1.3.6.1.4.1.32473.1.1.3", 0x801E, "CALG_CRKARST_IMIT", kClassHash},
    {"1.3.6.1.4.1.32473.1.2.3", 0x801F, "CALG_TG28147_IMIT", kClassHash},
    {"1.3.6.1.4.1.32473.1.3.1", 0x801B, "CALG_SHA2_512", kClassHash},
    {"1.3.6.1.4.1.32473.1.1.2", 0x201C, "CALG_SGKARST", kClassSignature},
    {"1.3.6.1.4.1.32473.1.2.2", 0x201D, "CALG_TGR3410", kClassSignature},
    {"1.3.6.1.4.1.32473.1.1.4", 0x681E, "CALG_CRKARST", kClassDataEncrypt},
    {"1.3.6.1.4.1.32473.1.2.4", 0x681F, "CALG_TG28147", kClassDataEncrypt},
}};

// Pairs are found by the left OID only, so an OID that appears only on the right, such as a hash,
// has no companion of its own.
struct Companion {
  std::string_view oid;
  std::string_view companion;
};
constexpr std::array<Companion, 4> kCompanions = {{
    {"1.3.6.1.4.1.32473.1.1.4", "1.3.6.1.4.1.32473.1.1.3"},
    {"1.3.6.1.4.1.32473.1.2.4", "1.3.6.1.4.1.32473.1.2.3"},
    {"1.3.6.1.4.1.32473.1.1.2", "1.3.6.1.4.1.32473.1.1.1"},
    {"1.3.6.1.4.1.32473.1.2.2", "1.3.6.1.4.1.32473.1.2.1"},
}};

struct ClassDefault {
  uint32_t alg_class;
  std::string_view oid;
};
// Each default OID is also listed in kAlgorithms, so AlgIdOfOid never gives 0 for a class default.
constexpr std::array<ClassDefault, 4> kClassDefaults = {{
    {kClassKeyExchange, "1.3.6.1.4.1.32473.1.4.4"},
    {kClassHash, "1.3.6.1.4.1.32473.1.1.1"},
    {kClassSignature, "1.3.6.1.4.1.32473.1.1.2"},
    {kClassDataEncrypt, "1.3.6.1.4.1.32473.1.1.4"},
}};
// clang-format on

}  // namespace

std::span<const AlgorithmOid> AlgorithmOids() { return kAlgorithms; }

uint32_t AlgIdOfOid(std::string_view oid) {
  for (const AlgorithmOid& a : kAlgorithms) {
    if (a.oid == oid) return a.alg_id;
  }
  return 0;
}

std::string_view CompanionOid(std::string_view oid) {
  for (const Companion& c : kCompanions) {
    if (c.oid == oid) return c.companion;
  }
  return {};
}

std::string_view DefaultOidOfClass(uint32_t alg_class) {
  for (const ClassDefault& d : kClassDefaults) {
    if (d.alg_class == alg_class) return d.oid;
  }
  return {};
}

}  // namespace velt::certkit

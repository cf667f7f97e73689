#include "cryptprov/frame/algorithm_table.h"

#include <array>

namespace velt::cryptprov {

namespace {

// clang-format off
constexpr std::array<AlgorithmEntry, 24> kTable = {{
    {0x681E, "CALG_CRKARST", 512, "1.3.6.1.4.1.32473.1.1.4"},
    {0x681F, "CALG_TG28147", 256, "1.3.6.1.4.1.32473.1.2.4"},
    {0x801C, "CALG_HSKARST", 256, "1.3.6.1.4.1.32473.1.1.1"},
    {0x801D, "CALG_TGR3411", 256, "1.3.6.1.4.1.32473.1.2.1"},
    {0x801E, "CALG_CRKARST_IMIT", 128, "1.3.6.1.4.1.32473.1.1.3"},
    {0x801F, "CALG_TG28147_IMIT", 128, "1.3.6.1.4.1.32473.1.2.3"},
    {0x8004, "CALG_SHA1", 160, "1.3.14.3.2.26"},
    {0x801B, "CALG_SHA2_512", 512, "1.3.6.1.4.1.32473.1.3.1"},
    {0x201C, "CALG_SGKARST", 512, "1.3.6.1.4.1.32473.1.1.2"},
    {0x201D, "CALG_TGR3410", 512, "1.3.6.1.4.1.32473.1.2.2"},
    {0xAA21, "CALG_KARSTDH", 512, "1.3.6.1.4.1.32473.1.4.4"},
    {0xA020, "CALG_ELGAM", 512, "1.3.6.1.4.1.32473.1.3.4"},
    {0xAA32, "CALG_DH256_1024_T", 256, "1.3.6.1.4.1.32473.1.5.1"},
    {0xAA33, "CALG_DH256_1024_A", 256, "1.3.6.1.4.1.32473.1.5.2"},
    {0xAA34, "CALG_DH256_1024_B", 256, "1.3.6.1.4.1.32473.1.5.3"},
    {0xAA35, "CALG_DH256_1024_C", 256, "1.3.6.1.4.1.32473.1.5.4"},
    {0xAA36, "CALG_DH256_1024_D", 256, "1.3.6.1.4.1.32473.1.5.5"},
    {0xAA21, "CALG_DH512_512_T", 512, "1.3.6.1.4.1.32473.1.4.4"},
    {0xAA3A, "CALG_EC256_512G_A", 256, "1.3.6.1.4.1.32473.1.5.8"},
    {0xAA3F, "CALG_EC256_512G_B", 256, "1.3.6.1.4.1.32473.1.5.13"},
    {0xAA40, "CALG_EC256_512G_C", 256, "1.3.6.1.4.1.32473.1.5.14"},
    {0xAA3B, "CALG_EC256_512F", 256, "1.3.6.1.4.1.32473.1.5.9"},
    {0xAA3C, "CALG_EC384_768F", 384, "1.3.6.1.4.1.32473.1.5.10"},
    {0xAA3D, "CALG_EC521_1042F", 521, "1.3.6.1.4.1.32473.1.5.11"},
}};

struct SetName {
  uint32_t alg_id;
  int set;
};
constexpr std::array<SetName, 13> kSets = {{
    {0xAA32, 3}, {0xAA33, 4}, {0xAA34, 5}, {0xAA35, 6}, {0xAA36, 7},
    {0xAA21, 8}, {0xAA02, 8},
    {0xAA3A, 11}, {0xAA3F, 12}, {0xAA40, 13},
    {0xAA3B, 27}, {0xAA3C, 28}, {0xAA3D, 29},
}};
// clang-format on

}  // namespace

std::span<const AlgorithmEntry> AlgorithmTable() { return kTable; }

uint32_t AlgIdOfOid(std::string_view oid) {
  for (const AlgorithmEntry& e : kTable) {
    if (e.oid == oid) return e.alg_id;
  }
  return 0xAA21;
}

std::string_view OidOfAlgId(uint32_t alg_id) {
  for (const AlgorithmEntry& e : kTable) {
    if (e.alg_id == alg_id) return e.oid;
  }
  return "1.3.6.1.4.1.32473.1.4.4";
}

int ParameterSetOfAlgId(uint32_t alg_id) {
  for (const SetName& s : kSets) {
    if (s.alg_id == alg_id) return s.set;
  }
  return 0;
}

uint32_t AlgIdOfParameterSet(int set) {
  if (set == 0) set = 8;
  for (const SetName& s : kSets) {
    if (s.set == set) return s.alg_id;
  }
  return 0xAA21;
}

bool IsCurveSet(int set) { return (set >= 11 && set <= 13) || (set >= 27 && set <= 29); }

}  // namespace velt::cryptprov

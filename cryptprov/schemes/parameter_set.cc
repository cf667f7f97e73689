#include "cryptprov/schemes/parameter_set.h"

#include <array>
#include <mutex>

#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/provider_errors.h"
#include "cryptprov/schemes/dl_parameter_set.h"

namespace velt::cryptprov {
namespace {

constexpr size_t kSlots = 32;

struct SetTable {
  std::mutex mu;
  std::array<std::unique_ptr<ParameterSet>, kSlots> slots;  // Guarded by mu.
};

SetTable& Table() {
  static SetTable* table = new SetTable();  // Never destroyed: used until exit.
  return *table;
}

std::unique_ptr<ParameterSet> CreateSetObject(int set) {
  switch (set) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      return DlParameterSet::Create(set);
    case 11:
    case 12:
    case 13:
    case 27:
    case 28:
    case 29:
      return CreateCurveParameterSet(set);
    default:
      return nullptr;
  }
}

}  // namespace

RandomSource ProviderRandom() {
  return [](std::span<uint8_t> out) { RandomGenerator::Instance().Generate(out); };
}

bool ParameterSet::ReserveOutput(std::span<uint8_t> out, size_t needed, size_t& out_len,
                                 uint32_t& code) {
  out_len = needed;
  if (out.data() == nullptr) {
    code = kNoError;
    return false;
  }
  if (out.size() < needed) {
    code = ERROR_MORE_DATA;
    return false;
  }
  return true;
}

uint32_t ParameterSet::GenerateKeyPair(std::span<uint8_t> private_key,
                                       std::span<uint8_t> public_key) {
  if (private_key.size() != private_bytes() || public_key.size() != public_bytes()) {
    if (!private_key.empty()) SecureWipe(private_key.data(), private_key.size());
    return NTE_BAD_LEN;
  }
  uint32_t code = NTE_FAIL;
  try {
    random_(private_key);
    size_t written = 0;
    code = PublicKey(private_key, public_key, written);
  } catch (...) {
    code = NTE_FAIL;
  }
  if (code != kNoError) SecureWipe(private_key.data(), private_key.size());
  return code;
}

ParameterSet* GetParameterSet(int set) {
  if (set == 0) set = 8;
  if (set < 1 || static_cast<size_t>(set) >= kSlots) return nullptr;
  SetTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto& slot = table.slots[static_cast<size_t>(set)];
  if (!slot) {
    try {
      slot = CreateSetObject(set);
    } catch (...) {
      slot.reset();
    }
  }
  return slot.get();
}

void DestroyAllParameterSets() {
  SetTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  for (auto& slot : table.slots) slot.reset();
}

}  // namespace velt::cryptprov

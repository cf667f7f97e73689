#include "cryptprov/algorithms/karst_imit.h"

#include <algorithm>
#include <cstring>

#include "cryptprov/algorithms/block_feed.h"
#include "cryptprov/algorithms/karst_tables.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {

KarstImit::KarstImit(std::span<const uint8_t, kKeyMaterialSize> key_material) {
  std::memcpy(key_, key_material.data(), kKeyMaterialSize);
  Reset();
}

void KarstImit::Reset() {
  SecureWipe(r1_, sizeof(r1_));
  SecureWipe(r2_, sizeof(r2_));
  SecureWipe(pending_, sizeof(pending_));
  pending_size_ = 0;
}

void KarstImit::Clear() {
  Reset();
  SecureWipe(key_, sizeof(key_));
}

void KarstImit::Block(const uint8_t* block) {
  for (int i = 0; i < 8; ++i) {
    r1_[i] ^= block[i];
    r2_[i] ^= block[i];
  }
  KarstExpand(kKarstTables.imit_first, key_, r1_, 32);
  KarstExpand(kKarstTables.imit_second, key_ + 32, r2_, 32);
  std::memcpy(r1_, r1_ + 32, 8);
  std::memcpy(r2_, r2_ + 32, 8);
}

void KarstImit::Update(std::span<const uint8_t> data) {
  FeedBlocks(data, pending_, pending_size_, [this](const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 8) Block(blocks);
  });
}

void KarstImit::Final(std::span<uint8_t> out) {
  if (pending_size_ != 0) {
    std::memset(pending_ + pending_size_, 0, 8 - pending_size_);
    Block(pending_);
  }
  uint8_t value[kSize];
  std::memcpy(value, r1_, 8);
  std::memcpy(value + 8, r2_, 8);
  std::memcpy(out.data(), value, std::min(out.size(), kSize));
  SecureWipe(value, sizeof(value));
  Reset();
}

}  // namespace velt::cryptprov

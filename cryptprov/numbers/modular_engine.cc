#include "cryptprov/numbers/modular_engine.h"

#include <algorithm>
#include <new>

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {

// Tables hold powers of public bases only: nothing to wipe.
ModularEngine::~ModularEngine() = default;

int ModularEngine::Create(std::span<const uint32_t> modulus, std::unique_ptr<ModularEngine>& out) {
  if (modulus.empty()) return kNumberZeroLength;
  if (modulus.size() > kMaxWords) return kNumberTooLong;
  if (IsZero(modulus)) return kNumberNoInverse;
  std::unique_ptr<ModularEngine> engine(new ModularEngine());
  engine->words_ = SignificantWords(modulus);
  std::copy_n(modulus.begin(), engine->words_, engine->modulus_.begin());
  engine->mont_ = MontgomeryContext::Create(engine->modulus());
  engine->clock_ = [] { return std::time(nullptr); };
  out = std::move(engine);
  return kNumberOk;
}

int ModularEngine::CreateFromBigEndian(std::span<const uint8_t> modulus,
                                       std::unique_ptr<ModularEngine>& out) {
  if (modulus.empty()) return kNumberZeroLength;
  if (modulus.size() > kMaxWords * 4) return kNumberTooLong;
  BigNumber words{};
  if (int code = BytesToWordsBE(modulus, std::span(words).first((modulus.size() + 3) / 4))) {
    return code;
  }
  return Create(std::span(words).first((modulus.size() + 3) / 4), out);
}

int ModularEngine::CheckOutput(std::span<uint32_t> r) const {
  if (r.data() == nullptr) return kNumberMissingBuffer;
  if (r.size() < words_) return kNumberTooLong;
  return kNumberOk;
}

int ModularEngine::CheckOperand(std::span<const uint32_t> a) const {
  return SignificantWords(a) > words_ ? kNumberTooLong : kNumberOk;
}

int ModularEngine::Reduce(std::span<const uint32_t> a, std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  return Remainder(a, modulus(), r);
}

int ModularEngine::Add(std::span<const uint32_t> a, std::span<const uint32_t> b,
                       std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  if (int code = CheckOperand(a); code || (code = CheckOperand(b))) return code;
  SecretNumber x, y;
  Remainder(a, modulus(), std::span(x).first(words_));
  Remainder(b, modulus(), std::span(y).first(words_));
  // One word more than the modulus: a 49-word sum may carry.
  std::array<uint32_t, kMaxWords + 1> wide{};
  ::velt::cryptprov::Add(std::span(x).first(words_), std::span(y).first(words_),
                         std::span(wide).first(words_ + 1));
  const int code = Remainder(std::span(wide).first(words_ + 1), modulus(), r);
  SecureWipe(wide.data(), sizeof(wide));
  return code;
}

int ModularEngine::Double(std::span<const uint32_t> a, std::span<uint32_t> r) const {
  return Add(a, a, r);
}

int ModularEngine::Sub(std::span<const uint32_t> a, std::span<const uint32_t> b,
                       std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  if (int code = CheckOperand(a); code || (code = CheckOperand(b))) return code;
  SecretNumber x, y, d;
  std::span<uint32_t> xs = std::span(x).first(words_), ys = std::span(y).first(words_);
  std::span<uint32_t> ds = std::span(d).first(words_);
  Remainder(a, modulus(), xs);
  Remainder(b, modulus(), ys);
  if (Compare(xs, ys) >= 0) {
    ::velt::cryptprov::Sub(xs, ys, ds);
  } else {
    ::velt::cryptprov::Sub(ys, xs, ds);
    ::velt::cryptprov::Sub(modulus(), ds, ds);
  }
  Copy(ds, r);
  return kNumberOk;
}

int ModularEngine::Mul(std::span<const uint32_t> a, std::span<const uint32_t> b,
                       std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  if (int code = CheckOperand(a); code || (code = CheckOperand(b))) return code;
  std::array<uint32_t, kMaxProductWords> product{};
  int code =
      Multiply(a.first(std::min(a.size(), words_)), b.first(std::min(b.size(), words_)), product);
  if (code == kNumberOk) code = Remainder(product, modulus(), r);
  SecureWipe(product.data(), sizeof(product));
  return code;
}

int ModularEngine::Inverse(std::span<const uint32_t> a, std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  if (int code = CheckOperand(a)) return code;
  return ModInverse(a, modulus(), r);
}

int ModularEngine::Gcd(std::span<const uint32_t> a, std::span<const uint32_t> b,
                       std::span<uint32_t> r) const {
  if (r.data() == nullptr) return kNumberMissingBuffer;
  return ::velt::cryptprov::Gcd(a, b, r);
}

int ModularEngine::FillTable(std::span<const uint32_t> base, size_t n, Table& table) const {
  if (!mont_) return kNumberMissingBuffer;
  try {
    table.entries.assign(32 * n + 1, Element{});
  } catch (const std::bad_alloc&) {
    table.entries.clear();
    return kNumberMissingBuffer;
  }
  table.base.fill(0);
  Remainder(base, modulus(), std::span(table.base).first(words_));
  mont_->ToMontgomery(std::span(table.base).first(words_), table.entries[0]);
  for (size_t i = 1; i < table.entries.size(); ++i) {
    mont_->Square(table.entries[i - 1], table.entries[i]);
  }
  return kNumberOk;
}

int ModularEngine::PowWithTable(const Table& table, std::span<const uint32_t> e,
                                std::span<uint32_t> r, Exponent kind) const {
  // Bits beyond the table, gathered over every word alike: the exponent may be
  // secret, so its length is not measured.
  const size_t t = table.entries.size();
  uint32_t beyond = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    const size_t first = 32 * i;
    const uint32_t mask =
        first >= t ? ~0u : (t - first >= 32 ? 0u : ~((uint32_t{1} << (t - first)) - 1));
    beyond |= e[i] & mask;
  }
  if (beyond != 0) return kNumberTooLong;
  Element acc;
  if (kind == Exponent::kPublic) {
    mont_->PowFromTablePublic(table.entries, e, acc);
  } else {
    mont_->PowFromTable(table.entries, e, acc);
  }
  mont_->FromMontgomery(acc, r);
  acc.Clear();
  return kNumberOk;
}

int ModularEngine::BuildFixedBaseTable(std::span<const uint32_t> base, size_t n) {
  if (n == 0) return kNumberZeroLength;
  if (n > kMaxWords) return kNumberTooLong;
  if (int code = CheckOperand(base)) return code;
  std::lock_guard<std::mutex> lock(mu_);
  return FillTable(base, n, fixed_table_);
}

int ModularEngine::FixedBasePow(std::span<const uint32_t> e, std::span<uint32_t> r,
                                Exponent kind) const {
  if (!has_fixed_base_table()) return kNumberMissingBuffer;
  if (int code = CheckOutput(r)) return code;
  return PowWithTable(fixed_table_, e, r, kind);
}

int ModularEngine::CachedPow(std::span<const uint32_t> y, std::span<const uint32_t> e,
                             std::span<uint32_t> r, Exponent kind) {
  if (!mont_) return kNumberMissingBuffer;
  if (int code = CheckOutput(r)) return code;
  if (int code = CheckOperand(y)) return code;
  BigNumber base{};
  Remainder(y, modulus(), std::span(base).first(words_));

  std::lock_guard<std::mutex> lock(mu_);
  Table* table = nullptr;
  size_t slot = 0;
  for (; slot < kCacheSlots && cache_[slot]; ++slot) {
    if (cache_[slot]->base == base) {
      table = cache_[slot].get();
      break;
    }
  }
  if (table == nullptr) {
    if (slot == kCacheSlots) slot = static_cast<size_t>(clock_()) % kCacheSlots;
    try {
      auto fresh = std::make_unique<Table>();
      if (int code = FillTable(base, words_, *fresh)) return code;
      cache_[slot] = std::move(fresh);
    } catch (const std::bad_alloc&) {
      return kNumberMissingBuffer;
    }
    table = cache_[slot].get();
  }
  return PowWithTable(*table, e, r, kind);
}

int ModularEngine::Pow(std::span<const uint32_t> b, std::span<const uint32_t> e,
                       std::span<uint32_t> r) const {
  if (int code = CheckOutput(r)) return code;
  if (b.size() != words_) return kNumberTooLong;
  if (SignificantWords(e) > kMaxWords) return kNumberTooLong;
  const std::span<const uint32_t> exponent = e.first(std::min(e.size(), kMaxWords));
  if (mont_) {
    Element base, acc;
    mont_->ToMontgomery(b, base);
    mont_->Pow(base, exponent, acc);
    mont_->FromMontgomery(acc, r);
    base.Clear();
    acc.Clear();
    return kNumberOk;
  }
  // Even modulus: square and always multiply, keeping the product by mask.
  SecretNumber acc, product, base;
  std::span<uint32_t> accs = std::span(acc).first(words_);
  std::span<uint32_t> prods = std::span(product).first(words_);
  Remainder(b, modulus(), std::span(base).first(words_));
  accs[0] = IsOne(modulus()) ? 0 : 1;
  for (size_t i = exponent.size() * 32; i-- > 0;) {
    Mul(accs, accs, accs);
    Mul(accs, std::span(base).first(words_), prods);
    const uint32_t mask = 0u - ((exponent[i / 32] >> (i % 32)) & 1u);
    for (size_t j = 0; j < words_; ++j) accs[j] = (prods[j] & mask) | (accs[j] & ~mask);
  }
  Copy(accs, r);
  return kNumberOk;
}

void ModularEngine::SetClockForTesting(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

std::optional<size_t> ModularEngine::CacheSlotForTesting(std::span<const uint32_t> y) {
  BigNumber base{};
  Remainder(y, modulus(), std::span(base).first(words_));
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t slot = 0; slot < kCacheSlots && cache_[slot]; ++slot) {
    if (cache_[slot]->base == base) return slot;
  }
  return std::nullopt;
}

}  // namespace velt::cryptprov

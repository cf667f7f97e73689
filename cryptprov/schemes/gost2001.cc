#include "cryptprov/schemes/gost2001.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>

#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/uniform_draw.h"

namespace velt::cryptprov {
namespace {

// Zeroes the listed numbers and points when the scope ends, on every path.
class Wiper {
 public:
  Wiper(std::initializer_list<BigNumber*> numbers, std::initializer_list<EcPoint*> points = {}) {
    for (BigNumber* n : numbers) {
      if (number_count_ < std::size(numbers_)) numbers_[number_count_++] = n;
    }
    for (EcPoint* p : points) {
      if (point_count_ < std::size(points_)) points_[point_count_++] = p;
    }
  }
  ~Wiper() {
    for (size_t i = 0; i < number_count_; ++i) SecureWipe(numbers_[i]->data(), sizeof(BigNumber));
    for (size_t i = 0; i < point_count_; ++i) points_[i]->Clear();
  }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  // The lists' own arrays end with the statement that builds the Wiper.
  BigNumber* numbers_[8] = {};
  EcPoint* points_[4] = {};
  size_t number_count_ = 0;
  size_t point_count_ = 0;
};

// The output-buffer convention: null asks for the length, short is
// ERROR_MORE_DATA; either way out_len becomes `needed`. True when the caller
// should write; otherwise `code` is what to return.
bool OutputReady(uint8_t* out, size_t& out_len, size_t needed, uint32_t& code) {
  const size_t capacity = out_len;
  out_len = needed;
  if (out == nullptr) {
    code = 0;
    return false;
  }
  if (capacity < needed) {
    code = ERROR_MORE_DATA;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Gost2001Scheme> Gost2001Scheme::ForSet(int set, RandomSource random) {
  const EcCurveParameters* params = CurveParametersForSet(set);
  if (params == nullptr) return nullptr;
  return ForParameters(*params, std::move(random));
}

std::unique_ptr<Gost2001Scheme> Gost2001Scheme::ForParameters(const EcCurveParameters& params,
                                                              RandomSource random) {
  std::unique_ptr<EcCurve> curve = EcCurve::Create(params);
  if (curve == nullptr) return nullptr;
  if (!random) {
    random = [](std::span<uint8_t> out) { RandomGenerator::Instance().Generate(out); };
  }
  return std::unique_ptr<Gost2001Scheme>(
      new Gost2001Scheme(std::move(curve), params.nq, std::move(random)));
}

Gost2001Scheme::Gost2001Scheme(std::unique_ptr<EcCurve> curve, size_t nq, RandomSource random)
    : curve_(std::move(curve)), nq_(nq), random_(std::move(random)) {}

void Gost2001Scheme::DrawScalar(std::span<uint32_t> k) const {
  SetZero(k);
  if (!DrawBelow(random_, curve_->order(), k.first(nq_))) {
    throw std::runtime_error("the random source gave no secret");
  }
}

bool Gost2001Scheme::IsValidPublicKey(std::span<const uint8_t> public_key) const {
  EcPoint q;
  return public_key.size() == public_key_size() && ReadPoint(public_key, q);
}

bool Gost2001Scheme::ReadPoint(std::span<const uint8_t> bytes, EcPoint& point) const {
  const size_t half = nq_ * 4;
  point = EcPoint{};
  if (BytesToWordsLE(bytes.first(half), std::span(point.x).first(nq_)) != kNumberOk ||
      BytesToWordsLE(bytes.subspan(half, half), std::span(point.y).first(nq_)) != kNumberOk) {
    return false;
  }
  return curve_->IsOnCurve(point);
}

void Gost2001Scheme::WritePoint(const EcPoint& point, std::span<uint8_t> out) const {
  const size_t half = nq_ * 4;
  WordsToBytesLE(point.x, out.first(half));
  WordsToBytesLE(point.y, out.subspan(half, half));
}

uint32_t Gost2001Scheme::PublicKey(std::span<const uint8_t> private_key, uint8_t* out,
                                   size_t& out_len) const try {
  uint32_t code = 0;
  if (private_key.empty()) return NTE_BAD_ALGID;
  if (!OutputReady(out, out_len, public_key_size(), code)) return code;
  BigNumber d{};
  EcPoint q;
  Wiper wipe({&d}, {&q});
  if (private_key.size() <= nq_ * 4) {
    BytesToWordsLE(private_key, std::span(d).first(nq_));
  } else {
    // Longer than a scalar: only its value modulo n matters.
    BigNumber wide{};
    Wiper wipe_wide({&wide});
    if (BytesToWordsLE(private_key, wide) != kNumberOk) return NTE_BAD_ALGID;
    if (Remainder(wide, curve_->order(), d) != kNumberOk) return NTE_BAD_ALGID;
  }
  curve_->MultiplyBase(d, q);
  WritePoint(q, std::span(out, public_key_size()));
  return 0;
} catch (const std::bad_alloc&) {
  return NTE_BAD_ALGID;
} catch (...) {
  return NTE_FAIL;
}

uint32_t Gost2001Scheme::Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key,
                              uint8_t* out, size_t& out_len) const try {
  if (hash.size() > nq_ * 4) return NTE_BAD_HASH;
  if (private_key.size() != nq_ * 4) return NTE_BAD_KEY;
  uint32_t code = 0;
  if (!OutputReady(out, out_len, signature_size(), code)) return code;

  BigNumber d{}, k{}, e{}, r{}, s{};
  EcPoint c;
  Wiper wipe({&d, &k, &r, &s}, {&c});
  BytesToWordsLE(private_key, std::span(d).first(nq_));
  BytesToWordsLE(hash, std::span(e).first(nq_));
  // e = H mod n, 1 when 0.
  curve_->ReduceScalar(std::span(e).first(nq_), std::span(e).first(nq_));
  if (IsZero(e)) e[0] = 1;
  const auto words = [this](BigNumber& n) { return std::span<uint32_t>(n).first(nq_); };
  for (;;) {
    DrawScalar(k);
    curve_->MultiplyBase(words(k), c);
    // r = x_C mod n; x_C < p needs more than nq words only when p is longer.
    curve_->ReduceScalar(std::span(c.x).first(nq_), words(r));
    if (IsZero(r)) continue;
    // s = (r·d + k·e) mod n; a zero s would be refused by verification.
    curve_->MulAddScalar(words(r), words(d), words(k), words(e), words(s));
    if (!IsZero(s)) break;
  }
  const size_t half = nq_ * 4;
  WordsToBytesLE(words(r), std::span(out, half));
  WordsToBytesLE(words(s), std::span(out + half, half));
  return 0;
} catch (...) {
  return NTE_BAD_KEY;
}

uint32_t Gost2001Scheme::Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                                std::span<const uint8_t> signature) try {
  if (hash.size() > nq_ * 4) return NTE_BAD_HASH;
  if (public_key.size() != public_key_size()) return NTE_BAD_KEY;
  if (signature.size() != signature_size()) return NTE_BAD_SIGNATURE;
  EcPoint q;
  if (!ReadPoint(public_key, q)) return NTE_BAD_KEY;

  const size_t half = nq_ * 4;
  BigNumber r{}, s{}, e{}, v{}, z1{}, z2{}, minus_r{};
  BytesToWordsLE(signature.first(half), std::span(r).first(nq_));
  BytesToWordsLE(signature.subspan(half, half), std::span(s).first(nq_));
  const auto n = curve_->order();
  // 0 < r, s < n before anything else: the zero point has x = 0, so r = s = 0
  // would otherwise pass for every message.
  if (IsZero(r) || IsZero(s) || Compare(r, n) >= 0 || Compare(s, n) >= 0) {
    return NTE_BAD_SIGNATURE;
  }
  const auto words = [this](BigNumber& x) { return std::span<uint32_t>(x).first(nq_); };
  BytesToWordsLE(hash, words(e));
  curve_->ReduceScalar(words(e), words(e));
  if (IsZero(e)) e[0] = 1;
  // v = e^(−1), z1 = s·v, z2 = (n − r)·v, C = z1·G + z2·Q.
  curve_->InvertScalarPublic(words(e), words(v));
  curve_->MulScalar(words(s), words(v), words(z1));
  Sub(n, words(r), words(minus_r));
  curve_->MulScalar(words(minus_r), words(v), words(z2));
  EcPoint c;
  curve_->VerifyCombination(words(z1), words(z2), q, c);
  BigNumber xc{};
  curve_->ReduceScalar(std::span(c.x).first(nq_), words(xc));
  return Compare(xc, r) == 0 ? 0 : NTE_BAD_SIGNATURE;
} catch (...) {
  return NTE_FAIL;
}

uint32_t Gost2001Scheme::Agree(std::span<const uint8_t> peer_public_key,
                               std::span<const uint8_t> private_key, uint8_t* out,
                               size_t& out_len) try {
  if (peer_public_key.size() != public_key_size()) return NTE_BAD_KEY;
  if (private_key.size() != nq_ * 4) return NTE_BAD_KEY;
  EcPoint q;
  // A point off the curve would let a peer learn the key from the result.
  if (!ReadPoint(peer_public_key, q)) return NTE_BAD_KEY;
  uint32_t code = 0;
  if (!OutputReady(out, out_len, public_key_size(), code)) return code;
  BigNumber d{};
  EcPoint shared;
  Wiper wipe({&d}, {&shared});
  BytesToWordsLE(private_key, std::span(d).first(nq_));
  curve_->MultiplyCached(std::span(d).first(nq_), q, shared);
  WritePoint(shared, std::span(out, public_key_size()));
  return 0;
} catch (const std::bad_alloc&) {
  return NTE_BAD_ALGID;
} catch (...) {
  return NTE_FAIL;
}

uint32_t Gost2001Scheme::Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key,
                              uint8_t* out, size_t& out_len) try {
  if (value.size() > public_key_size()) return NTE_BAD_HASH;
  if (public_key.size() != public_key_size()) return NTE_BAD_KEY;
  EcPoint q;
  if (!ReadPoint(public_key, q)) return NTE_BAD_KEY;
  uint32_t code = 0;
  if (!OutputReady(out, out_len, 2 * public_key_size(), code)) return code;

  BigNumber k{};
  EcPoint c1, d;
  Wiper wipe({&k}, {&c1, &d});
  do {
    DrawScalar(k);
    curve_->MultiplyBase(std::span(k).first(nq_), c1);
    curve_->MultiplyCached(std::span(k).first(nq_), q, d);
  } while (IsZero(c1.x) || IsZero(d.x));
  WritePoint(c1, std::span(out, public_key_size()));
  // m1 and m2: the value zero-extended to np·4 bytes, split in halves.
  uint8_t* masked = out + public_key_size();
  WritePoint(d, std::span(masked, public_key_size()));
  for (size_t i = 0; i < value.size(); ++i) masked[i] ^= value[i];
  return 0;
} catch (const std::bad_alloc&) {
  return NTE_BAD_ALGID;
} catch (...) {
  return NTE_FAIL;
}

uint32_t Gost2001Scheme::Unwrap(std::span<const uint8_t> wrapped,
                                std::span<const uint8_t> private_key, uint8_t* out,
                                size_t& out_len) const try {
  if (wrapped.size() != 2 * public_key_size()) return ERROR_INVALID_PARAMETER;
  if (private_key.size() != nq_ * 4) return NTE_BAD_KEY;
  EcPoint c1;
  // An uncached multiplication by the private key of a point off the curve
  // would leak the key: such a ciphertext is refused.
  if (!ReadPoint(wrapped.first(public_key_size()), c1)) return ERROR_INVALID_PARAMETER;

  BigNumber x{}, m1{}, m2{};
  EcPoint d;
  Wiper wipe({&x, &m1, &m2}, {&d});
  BytesToWordsLE(private_key, std::span(x).first(nq_));
  curve_->MultiplyUncached(std::span(x).first(nq_), c1, d);
  const size_t half = nq_ * 4;
  const auto masked = wrapped.subspan(public_key_size());
  BytesToWordsLE(masked.first(half), std::span(m1).first(nq_));
  BytesToWordsLE(masked.subspan(half, half), std::span(m2).first(nq_));
  for (size_t i = 0; i < nq_; ++i) {
    m1[i] ^= d.x[i];
    m2[i] ^= d.y[i];
  }
  // Each half without its most significant zero words.
  const size_t len1 = SignificantWords(m1) * 4;
  const size_t len2 = SignificantWords(m2) * 4;
  uint32_t code = 0;
  if (!OutputReady(out, out_len, len1 + len2, code)) return code;
  WordsToBytesLE(std::span(m1).first(nq_), std::span(out, len1));
  WordsToBytesLE(std::span(m2).first(nq_), std::span(out + len1, len2));
  return 0;
} catch (const std::bad_alloc&) {
  return NTE_BAD_ALGID;
} catch (...) {
  return NTE_FAIL;
}

}  // namespace velt::cryptprov

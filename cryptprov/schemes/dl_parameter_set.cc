#include "cryptprov/schemes/dl_parameter_set.h"

#include <array>
#include <stdexcept>

#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/provider_errors.h"
#include "cryptprov/numbers/uniform_draw.h"
#include "cryptprov/schemes/dl_domain_parameters.h"

namespace velt::cryptprov {
namespace {

// Runs an operation, turning anything it throws into NTE_FAIL.
template <typename F>
uint32_t Guarded(bool initialized, F&& body) {
  if (!initialized) return NTE_NO_MEMORY;
  try {
    return body();
  } catch (...) {
    return NTE_FAIL;
  }
}

// Words of a least-significant-first byte string (at most words.size()·4).
void ReadLE(std::span<const uint8_t> bytes, std::span<uint32_t> words) {
  BytesToWordsLE(bytes, words);
}

void WriteLE(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
  if (!bytes.empty()) WordsToBytesLE(words, bytes);
}

constexpr std::array<uint32_t, 1> kOne = {1};

// Results of the verification equations: valid, invalid, or an engine code.
constexpr int kValid = 0;
constexpr int kInvalid = -1;

}  // namespace

std::unique_ptr<DlParameterSet> DlParameterSet::Create(int set) {
  const DlDomainParameters* d = FindDlDomainParameters(set);
  if (d == nullptr) return nullptr;
  std::unique_ptr<DlParameterSet> obj(new DlParameterSet(d->set, d->nq_words, d->np_words));
  const size_t np = d->np_words;
  if (ModularEngine::CreateFromBigEndian(d->p, obj->p_engine_) != kNumberOk ||
      obj->p_engine_->word_count() != np) {
    return nullptr;
  }
  BytesToWordsBE(d->p, std::span(obj->p_).first(np));
  Sub(std::span(obj->p_).first(np), kOne, std::span(obj->p_minus_1_).first(np));
  size_t exp_words = np;
  if (d->q.empty()) {
    obj->exp_mod_ = obj->p_minus_1_;
  } else {
    exp_words = d->nq_words;
    BytesToWordsBE(d->q, std::span(obj->exp_mod_).first(exp_words));
  }
  if (ModularEngine::Create(std::span(obj->exp_mod_).first(exp_words), obj->exp_engine_) !=
      kNumberOk) {
    return nullptr;
  }
  if (!d->q.empty()) {
    obj->group_order_ = obj->exp_mod_;
    obj->group_order_words_ = d->nq_words;
  }
  if (!d->q_prime.empty()) {
    BigNumber order{};
    BytesToWordsBE(d->q_prime, std::span(order).first(np));
    obj->group_order_ = order;
    obj->group_order_words_ = np;
    obj->order_ = MontgomeryContext::Create(std::span(order).first(np));
    if (!obj->order_) return nullptr;
    Sub(std::span(order).first(np), std::array<uint32_t, 1>{2},
        std::span(obj->order_minus_2_).first(np));
  }
  if (obj->group_order_words_ == 0) return nullptr;
  BigNumber g{};
  BytesToWordsBE(d->g, std::span(g).first(np));
  if (obj->p_engine_->BuildFixedBaseTable(std::span(g).first(np), np) != kNumberOk) {
    return nullptr;
  }
  obj->initialized_ = true;
  return obj;
}

void DlParameterSet::DrawSecret(std::span<const uint32_t> bound, std::span<uint32_t> k) {
  // Every operation is guarded: this becomes its NTE_FAIL.
  if (!DrawBelow(random_, bound, k)) throw std::runtime_error("the random source gave no secret");
}

bool DlParameterSet::IsGroupElement(std::span<const uint32_t> y) {
  const size_t np = np_words_;
  if (Compare(y, kOne) <= 0 || Compare(y, std::span(p_minus_1_).first(np)) >= 0) return false;
  // The base's power table is the one verification, agreement and wrapping
  // build for this key anyway, so the check costs one exponentiation's
  // multiplications and no table of its own.
  BigNumber power{};
  if (p_engine_->CachedPow(y, group_order(), std::span(power).first(np),
                           ModularEngine::Exponent::kPublic) != kNumberOk) {
    return false;
  }
  return IsOne(std::span(power).first(np));
}

uint32_t DlParameterSet::CheckPublicKey(std::span<const uint8_t> public_key) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (public_key.size() != public_bytes()) return NTE_BAD_KEY;
    BigNumber y{};
    ReadLE(public_key, std::span(y).first(np_words_));
    return IsGroupElement(std::span(y).first(np_words_)) ? kNoError : NTE_BAD_KEY;
  });
}

uint32_t DlParameterSet::PublicKey(std::span<const uint8_t> private_key, std::span<uint8_t> out,
                                   size_t& out_len) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (private_key.empty() || private_key.size() > kMaxWords * 4) return NTE_BAD_KEY;
    uint32_t code = kNoError;
    if (!ReserveOutput(out, public_bytes(), out_len, code)) return code;
    SecretNumber x;
    BigNumber y{};
    const size_t xw = (private_key.size() + 3) / 4;
    ReadLE(private_key, std::span(x).first(xw));
    if (p_engine_->FixedBasePow(std::span(x).first(xw), std::span(y).first(np_words_))) {
      return NTE_BAD_KEY;
    }
    WriteLE(std::span(y).first(np_words_), out.first(public_bytes()));
    return kNoError;
  });
}

uint32_t DlParameterSet::Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key,
                              std::span<uint8_t> out, size_t& out_len) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (hash.size() > private_bytes()) return NTE_BAD_HASH;
    if (private_key.size() != private_bytes()) return NTE_BAD_KEY;
    uint32_t code = kNoError;
    if (!ReserveOutput(out, signature_bytes(), out_len, code)) return code;
    const size_t n = nq_words_;
    BigNumber h{};
    SecretNumber x, r, s;
    ReadLE(hash, std::span(h).first(n));
    ReadLE(private_key, std::span(x).first(n));
    const int engine_code = set_ == 8 ? SignElGamal(std::span(h).first(n), std::span(x).first(n),
                                                    std::span(r).first(n), std::span(s).first(n))
                                      : SignGost94(std::span(h).first(n), std::span(x).first(n),
                                                   std::span(r).first(n), std::span(s).first(n));
    if (engine_code != kNumberOk) return NTE_BAD_KEY;
    WriteLE(std::span(r).first(n), out.first(private_bytes()));
    WriteLE(std::span(s).first(n), out.subspan(private_bytes(), private_bytes()));
    return kNoError;
  });
}

int DlParameterSet::SignGost94(std::span<const uint32_t> h, std::span<const uint32_t> x,
                               std::span<uint32_t> r, std::span<uint32_t> s) {
  const size_t n = nq_words_;
  BigNumber e{};
  if (int c = exp_engine_->Reduce(h, std::span(e).first(n))) return c;
  if (IsZero(std::span(e).first(n))) e[0] = 1;
  SecretNumber k, g_k, rx, ke;
  for (;;) {
    DrawSecret(exponent_modulus(), std::span(k).first(n));
    if (int c = p_engine_->FixedBasePow(std::span(k).first(n), std::span(g_k).first(np_words_))) {
      return c;
    }
    if (int c = exp_engine_->Reduce(std::span(g_k).first(np_words_), r)) return c;
    if (IsZero(r)) continue;
    // s = (r·x + k·e) mod q; a zero s is drawn again, as verification refuses it.
    if (int c = exp_engine_->Mul(r, x, std::span(rx).first(n))) return c;
    if (int c = exp_engine_->Mul(std::span(k).first(n), std::span(e).first(n),
                                 std::span(ke).first(n))) {
      return c;
    }
    if (int c = exp_engine_->Add(std::span(rx).first(n), std::span(ke).first(n), s)) return c;
    if (!IsZero(s)) return kNumberOk;
  }
}

int DlParameterSet::SignElGamal(std::span<const uint32_t> h, std::span<const uint32_t> x,
                                std::span<uint32_t> r, std::span<uint32_t> s) {
  const size_t n = nq_words_;
  const std::span<const uint32_t> order = order_->modulus();
  BigNumber hh{};
  Copy(h, std::span(hh).first(n));
  hh[0] |= 1;  // The hash value always has its lowest bit set.
  SecretNumber k, t, masked_order, k_inv, xr, diff;
  MontgomeryContext::Element k_mont, t_mont;
  struct Wipe {
    MontgomeryContext::Element& a;
    MontgomeryContext::Element& b;
    ~Wipe() {
      a.Clear();
      b.Clear();
    }
  } wipe{k_mont, t_mont};
  for (;;) {
    // With p − 1 = 2p', gcd(k, p − 1) = 1 means k odd and k mod p' != 0. The
    // inverse modulo p − 1 is then the odd one of t and t + p' for
    // t = k^(p' − 2) mod p': no Euclid steps that depend on k.
    // k in [1, p − 2]: below p − 1, the modulus of the exponents.
    DrawSecret(exponent_modulus(), std::span(k).first(n));
    if ((k[0] & 1) == 0) continue;
    order_->ToMontgomery(std::span(k).first(n), k_mont);
    order_->Pow(k_mont, std::span(order_minus_2_).first(n), t_mont);
    order_->FromMontgomery(t_mont, std::span(t).first(n));
    if (IsZero(std::span(t).first(n))) continue;
    const uint32_t even_mask = (t[0] & 1u) - 1u;
    for (size_t i = 0; i < n; ++i) masked_order[i] = order[i] & even_mask;
    Add(std::span(t).first(n), std::span(masked_order).first(n), std::span(k_inv).first(n));

    if (int c = p_engine_->FixedBasePow(std::span(k).first(n), r)) return c;
    // s = (H − x·r)·k' mod (p − 1).
    if (int c = exp_engine_->Mul(x, r, std::span(xr).first(n))) return c;
    if (int c = exp_engine_->Sub(std::span(hh).first(n), std::span(xr).first(n),
                                 std::span(diff).first(n))) {
      return c;
    }
    if (int c = exp_engine_->Mul(std::span(diff).first(n), std::span(k_inv).first(n), s)) {
      return c;
    }
    if (!IsZero(s)) return kNumberOk;
  }
}

uint32_t DlParameterSet::Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                                std::span<const uint8_t> signature) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (hash.size() > private_bytes()) return NTE_BAD_HASH;
    if (public_key.size() != public_bytes()) return NTE_BAD_KEY;
    if (signature.size() != signature_bytes()) return NTE_BAD_SIGNATURE;
    const size_t n = nq_words_;
    BigNumber h{}, y{}, r{}, s{};
    ReadLE(hash, std::span(h).first(n));
    ReadLE(public_key, std::span(y).first(np_words_));
    ReadLE(signature.first(private_bytes()), std::span(r).first(n));
    ReadLE(signature.subspan(private_bytes()), std::span(s).first(n));
    if (!IsGroupElement(std::span(y).first(np_words_))) return NTE_BAD_KEY;
    const int result = set_ == 8
                           ? VerifyElGamal(std::span(h).first(n), std::span(y).first(np_words_),
                                           std::span(r).first(n), std::span(s).first(n))
                           : VerifyGost94(std::span(h).first(n), std::span(y).first(np_words_),
                                          std::span(r).first(n), std::span(s).first(n));
    if (result == kValid) return kNoError;
    return result == kInvalid ? NTE_BAD_SIGNATURE : NTE_BAD_KEY;
  });
}

int DlParameterSet::VerifyGost94(std::span<const uint32_t> h, std::span<const uint32_t> y,
                                 std::span<const uint32_t> r, std::span<const uint32_t> s) {
  const size_t n = nq_words_, np = np_words_;
  const std::span<const uint32_t> q = exponent_modulus();
  if (IsZero(r) || IsZero(s) || Compare(r, q) >= 0 || Compare(s, q) >= 0) return kInvalid;
  BigNumber e{}, v{}, z1{}, z2{}, q_minus_r{}, a{}, b{}, u{}, u_mod_q{};
  if (int c = exp_engine_->Reduce(h, std::span(e).first(n))) return c;
  if (IsZero(std::span(e).first(n))) e[0] = 1;
  if (int c = exp_engine_->Inverse(std::span(e).first(n), std::span(v).first(n))) return c;
  if (int c = exp_engine_->Mul(s, std::span(v).first(n), std::span(z1).first(n))) return c;
  Sub(q, r, std::span(q_minus_r).first(n));
  if (int c = exp_engine_->Mul(std::span(q_minus_r).first(n), std::span(v).first(n),
                               std::span(z2).first(n))) {
    return c;
  }
  // Verification handles public values only: the faster public-exponent path.
  if (int c = p_engine_->FixedBasePow(std::span(z1).first(n), std::span(a).first(np),
                                      ModularEngine::Exponent::kPublic)) {
    return c;
  }
  if (int c = p_engine_->CachedPow(y, std::span(z2).first(n), std::span(b).first(np),
                                   ModularEngine::Exponent::kPublic)) {
    return c;
  }
  if (int c =
          p_engine_->Mul(std::span(a).first(np), std::span(b).first(np), std::span(u).first(np))) {
    return c;
  }
  if (int c = exp_engine_->Reduce(std::span(u).first(np), std::span(u_mod_q).first(n))) return c;
  return Compare(std::span(u_mod_q).first(n), r) == 0 ? kValid : kInvalid;
}

int DlParameterSet::VerifyElGamal(std::span<uint32_t> h, std::span<const uint32_t> y,
                                  std::span<const uint32_t> r, std::span<const uint32_t> s) {
  const size_t np = np_words_;
  h[0] |= 1;  // As in signing.
  if (IsZero(r) || Compare(r, p()) >= 0 || IsZero(s) ||
      Compare(s, std::span(p_minus_1_).first(np)) >= 0) {
    return kInvalid;
  }
  BigNumber y_r{}, r_s{}, lhs{}, g_h{};
  if (int c =
          p_engine_->CachedPow(y, r, std::span(y_r).first(np), ModularEngine::Exponent::kPublic))
    return c;
  if (int c = p_engine_->Pow(r.first(np), s, std::span(r_s).first(np))) return c;
  if (int c = p_engine_->Mul(std::span(y_r).first(np), std::span(r_s).first(np),
                             std::span(lhs).first(np))) {
    return c;
  }
  if (int c =
          p_engine_->FixedBasePow(h, std::span(g_h).first(np), ModularEngine::Exponent::kPublic))
    return c;
  return Compare(std::span(lhs).first(np), std::span(g_h).first(np)) == 0 ? kValid : kInvalid;
}

uint32_t DlParameterSet::Agree(std::span<const uint8_t> peer_public_key,
                               std::span<const uint8_t> private_key, std::span<uint8_t> out,
                               size_t& out_len) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (peer_public_key.size() != public_bytes()) return NTE_BAD_KEY;
    if (private_key.empty() || private_key.size() > kMaxWords * 4) return NTE_BAD_KEY;
    uint32_t code = kNoError;
    if (!ReserveOutput(out, public_bytes(), out_len, code)) return code;
    const size_t np = np_words_, xw = (private_key.size() + 3) / 4;
    BigNumber y{};
    SecretNumber x, z;
    ReadLE(peer_public_key, std::span(y).first(np));
    if (!IsGroupElement(std::span(y).first(np))) return NTE_BAD_KEY;
    ReadLE(private_key, std::span(x).first(xw));
    if (p_engine_->CachedPow(std::span(y).first(np), std::span(x).first(xw),
                             std::span(z).first(np))) {
      return NTE_BAD_KEY;
    }
    WriteLE(std::span(z).first(np), out.first(public_bytes()));
    return kNoError;
  });
}

uint32_t DlParameterSet::Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key,
                              std::span<uint8_t> out, size_t& out_len) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (value.size() > public_bytes()) return NTE_BAD_HASH;
    if (public_key.size() != public_bytes()) return NTE_BAD_KEY;
    const size_t np = np_words_;
    SecretNumber m, k, divisor, y_k, c2;
    BigNumber y{}, c1{};
    ReadLE(value, std::span(m).first(np));
    // A value not below p would come back reduced: refused instead.
    if (Compare(std::span(m).first(np), p()) >= 0) return NTE_BAD_DATA;
    ReadLE(public_key, std::span(y).first(np));
    if (!IsGroupElement(std::span(y).first(np))) return NTE_BAD_KEY;
    uint32_t code = kNoError;
    if (!ReserveOutput(out, 2 * public_bytes(), out_len, code)) return code;
    // k in [1, p − 2]; at most three draws for a k prime to p − 1, the third
    // kept regardless.
    for (int draw = 0; draw < 3; ++draw) {
      DrawSecret(std::span(p_minus_1_).first(np), std::span(k).first(np));
      if (Gcd(std::span(k).first(np), std::span(p_minus_1_).first(np),
              std::span(divisor).first(np))) {
        return NTE_BAD_KEY;
      }
      if (IsOne(std::span(divisor).first(np))) break;
    }
    if (p_engine_->FixedBasePow(std::span(k).first(np), std::span(c1).first(np)) ||
        p_engine_->CachedPow(std::span(y).first(np), std::span(k).first(np),
                             std::span(y_k).first(np)) ||
        p_engine_->Mul(std::span(m).first(np), std::span(y_k).first(np), std::span(c2).first(np))) {
      return NTE_BAD_KEY;
    }
    WriteLE(std::span(c1).first(np), out.first(public_bytes()));
    WriteLE(std::span(c2).first(np), out.subspan(public_bytes(), public_bytes()));
    return kNoError;
  });
}

uint32_t DlParameterSet::Unwrap(std::span<const uint8_t> ciphertext,
                                std::span<const uint8_t> private_key, std::span<uint8_t> out,
                                size_t& out_len) {
  return Guarded(initialized_, [&]() -> uint32_t {
    if (ciphertext.size() != 2 * public_bytes()) return ERROR_INVALID_PARAMETER;
    if (private_key.size() != private_bytes()) return NTE_BAD_KEY;
    const size_t np = np_words_, n = nq_words_;
    BigNumber c1{}, c2{};
    SecretNumber x, t, t_inv, m;
    ReadLE(ciphertext.first(public_bytes()), std::span(c1).first(np));
    ReadLE(ciphertext.subspan(public_bytes()), std::span(c2).first(np));
    ReadLE(private_key, std::span(x).first(n));
    // m = c2 · (c1^x)^(−1) mod p.
    if (p_engine_->Pow(std::span(c1).first(np), std::span(x).first(n), std::span(t).first(np)) ||
        p_engine_->Inverse(std::span(t).first(np), std::span(t_inv).first(np)) ||
        p_engine_->Mul(std::span(c2).first(np), std::span(t_inv).first(np),
                       std::span(m).first(np))) {
      return NTE_BAD_KEY;
    }
    // Returned without its most significant zero words.
    const size_t length = SignificantWords(std::span(m).first(np)) * 4;
    uint32_t code = kNoError;
    if (!ReserveOutput(out, length, out_len, code)) return code;
    WriteLE(std::span(m).first(np), out.first(length));
    return kNoError;
  });
}

}  // namespace velt::cryptprov

// The discrete-logarithm parameter sets: GOST R 34.10-94 signatures (sets 3
// to 7), the provider's ElGamal signature scheme CALG_SGKARST (set 8, also
// set 0), Diffie-Hellman agreement (y^x mod p; CALG_KARSTDH for set 8) and
// ElGamal key wrapping (CALG_ELGAM).
//
// The object holds an engine modulo p, whose fixed-base table is built for g
// over np words when the object is created, and an engine modulo the
// exponent modulus (q, or p − 1 for set 8). Verification refuses r or s that
// are zero or not below their modulus before it evaluates the equation.
// Values wrapped must be below p (a larger value could not come back).
//
// Per-operation secrets are uniform: a GOST R 34.10-94 nonce in [1, q − 1], a
// set 8 nonce and every wrap exponent in [1, p − 2]. A public key given to
// verify, agree or wrap must lie in the group g generates (1 < y < p − 1 and
// y^order = 1, the order being q, or p' = (p − 1) / 2 for set 8); any other is
// NTE_BAD_KEY, since y = 1 makes every agreed value 1 and leaves a wrapped
// value in clear, and a key of small order leaks the private key.
#ifndef VELT_CRYPTPROV_SCHEMES_DL_PARAMETER_SET_H_
#define VELT_CRYPTPROV_SCHEMES_DL_PARAMETER_SET_H_

#include <memory>
#include <optional>

#include "cryptprov/numbers/big_number.h"
#include "cryptprov/numbers/modular_engine.h"
#include "cryptprov/schemes/parameter_set.h"

namespace velt::cryptprov {

class DlParameterSet final : public ParameterSet {
 public:
  // The object of set 3 to 8 (0 is 8), initialised; null for other sets or
  // when its engines cannot be built.
  static std::unique_ptr<DlParameterSet> Create(int set);

  uint32_t PublicKey(std::span<const uint8_t> private_key, std::span<uint8_t> out,
                     size_t& out_len) override;
  uint32_t Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key,
                std::span<uint8_t> out, size_t& out_len) override;
  uint32_t Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                  std::span<const uint8_t> signature) override;
  uint32_t Agree(std::span<const uint8_t> peer_public_key, std::span<const uint8_t> private_key,
                 std::span<uint8_t> out, size_t& out_len) override;
  uint32_t Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key,
                std::span<uint8_t> out, size_t& out_len) override;
  uint32_t Unwrap(std::span<const uint8_t> ciphertext, std::span<const uint8_t> private_key,
                  std::span<uint8_t> out, size_t& out_len) override;
  uint32_t CheckPublicKey(std::span<const uint8_t> public_key) override;

  ModularEngine& p_engine() { return *p_engine_; }

 private:
  DlParameterSet(int set, size_t nq_words, size_t np_words)
      : ParameterSet(set, nq_words, np_words) {}

  std::span<const uint32_t> p() const { return std::span(p_).first(np_words_); }
  std::span<const uint32_t> exponent_modulus() const {
    return std::span(exp_mod_).first(exp_engine_->word_count());
  }
  // The signing equations, once lengths are checked; codes of the engines.
  int SignGost94(std::span<const uint32_t> h, std::span<const uint32_t> x, std::span<uint32_t> r,
                 std::span<uint32_t> s);
  int SignElGamal(std::span<const uint32_t> h, std::span<const uint32_t> x, std::span<uint32_t> r,
                  std::span<uint32_t> s);
  // 0 when the signature (r, s) is valid for h under y, −1 when it is not,
  // otherwise the engine's code.
  int VerifyGost94(std::span<const uint32_t> h, std::span<const uint32_t> y,
                   std::span<const uint32_t> r, std::span<const uint32_t> s);
  int VerifyElGamal(std::span<uint32_t> h, std::span<const uint32_t> y, std::span<const uint32_t> r,
                    std::span<const uint32_t> s);
  // Draws k uniformly in [1, bound − 1] from the random source; throws when
  // the source cannot give one (a broken source).
  void DrawSecret(std::span<const uint32_t> bound, std::span<uint32_t> k);
  // Whether y (np words) is in the subgroup of order group_order().
  bool IsGroupElement(std::span<const uint32_t> y);
  std::span<const uint32_t> group_order() const {
    return std::span(group_order_).first(group_order_words_);
  }

  std::unique_ptr<ModularEngine> p_engine_;
  std::unique_ptr<ModularEngine> exp_engine_;
  BigNumber p_{};
  BigNumber p_minus_1_{};
  BigNumber exp_mod_{};
  // The order of g: q, or p' for set 8.
  BigNumber group_order_{};
  size_t group_order_words_ = 0;
  // Set 8 only: arithmetic modulo the group order p' = (p − 1) / 2, which
  // inverts per-signature secrets by Fermat's little theorem.
  std::optional<MontgomeryContext> order_;
  BigNumber order_minus_2_{};
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_SCHEMES_DL_PARAMETER_SET_H_

// GOST R 34.10-2001 on the curve parameter sets (11 to 13, 27 to 29): key
// pairs, signatures, key agreement and ElGamal key wrap of one set, over the
// set's curve engine.
//
// Byte strings are least significant byte first throughout: private keys and
// signature halves are nq·4 bytes, public keys and agreed values are x then
// y (nq·4 bytes each), a hash value is read as a number. Operations return
// 0 or a CryptoSPI code; where an output buffer is given, `out_len` holds its
// capacity on entry and the written (or needed) length on return: a null
// `out` asks for the length only, a short buffer gives ERROR_MORE_DATA.
//
// Working copies of private keys and per-operation secrets are zeroed on
// every path. Thread-safe: the engine serialises its point cache, everything
// else is read-only after Create.
#ifndef VELT_CRYPTPROV_SCHEMES_GOST2001_H_
#define VELT_CRYPTPROV_SCHEMES_GOST2001_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "cryptprov/numbers/ec_curve.h"
#include "cryptprov/numbers/ec_parameter_sets.h"
#include "cryptprov/numbers/provider_errors.h"

namespace velt::cryptprov {

class Gost2001Scheme {
 public:
  // Fills a buffer with random bytes (the provider's generator by default).
  using RandomSource = std::function<void(std::span<uint8_t>)>;

  // The scheme of a curve set, or null when `set` is not one (or the engine
  // cannot be built).
  static std::unique_ptr<Gost2001Scheme> ForSet(int set, RandomSource random = {});
  // The scheme of any curve parameters (tests use the standard's example).
  static std::unique_ptr<Gost2001Scheme> ForParameters(const EcCurveParameters& params,
                                                       RandomSource random = {});

  size_t private_key_size() const { return nq_ * 4; }
  size_t public_key_size() const { return 2 * nq_ * 4; }
  size_t signature_size() const { return 2 * nq_ * 4; }
  EcCurve& curve() { return *curve_; }

  // Whether `public_key` is x then y of a point on the curve, public_key_size()
  // bytes long.
  bool IsValidPublicKey(std::span<const uint8_t> public_key) const;

  // x·G as x then y. The private key may have any non-empty length (a longer
  // one than nq·4 bytes is reduced modulo n first). Empty: NTE_BAD_ALGID.
  uint32_t PublicKey(std::span<const uint8_t> private_key, uint8_t* out, size_t& out_len) const;

  // r then s. hash at most nq·4 bytes (else NTE_BAD_HASH), private key exactly
  // nq·4 bytes (else NTE_BAD_KEY).
  uint32_t Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key, uint8_t* out,
                size_t& out_len) const;

  // 0 when `signature` (r then s) is valid for `hash` under `public_key`,
  // else NTE_BAD_SIGNATURE; r or s equal to 0 or not below n never verify.
  // Length errors: hash NTE_BAD_HASH, public key NTE_BAD_KEY (also for a key
  // that is not a point of the curve), signature NTE_BAD_SIGNATURE.
  uint32_t Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                  std::span<const uint8_t> signature);

  // x·Q as x then y. Peer key exactly public_key_size() bytes and a point of
  // the curve, own key exactly nq·4 bytes: else NTE_BAD_KEY.
  uint32_t Agree(std::span<const uint8_t> peer_public_key, std::span<const uint8_t> private_key,
                 uint8_t* out, size_t& out_len);

  // ElGamal encryption of `value` (at most public_key_size() bytes, else
  // NTE_BAD_HASH) under `public_key` (as for Agree): x of C1, y of C1,
  // m1 XOR x of D, m2 XOR y of D, nq·4 bytes each.
  uint32_t Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key, uint8_t* out,
                size_t& out_len);

  // The value of a wrap (exactly 2·public_key_size() bytes, else
  // ERROR_INVALID_PARAMETER; C1 off the curve likewise): each half without
  // its most significant zero words, the second directly after the first.
  // Private key exactly nq·4 bytes, else NTE_BAD_KEY.
  uint32_t Unwrap(std::span<const uint8_t> wrapped, std::span<const uint8_t> private_key,
                  uint8_t* out, size_t& out_len) const;

 private:
  Gost2001Scheme(std::unique_ptr<EcCurve> curve, size_t nq, RandomSource random);

  // A fresh secret uniform in [1, n − 1] from the random source; throws
  // when the source cannot give one (a broken source).
  void DrawScalar(std::span<uint32_t> k) const;
  // Reads x then y (nq·4 bytes each); false unless it is a curve point.
  bool ReadPoint(std::span<const uint8_t> bytes, EcPoint& point) const;
  void WritePoint(const EcPoint& point, std::span<uint8_t> out) const;

  std::unique_ptr<EcCurve> curve_;
  size_t nq_;
  RandomSource random_;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_SCHEMES_GOST2001_H_

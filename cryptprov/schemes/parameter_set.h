// Parameter-set objects: one per asymmetric parameter set, process-wide,
// generating public keys, signing, verifying, agreeing keys and wrapping
// values with ElGamal encryption under that set's domain parameters.
//
// Every byte string is least significant byte first. Operations return 0
// or the provider's error code (numbers/provider_errors.h). An output is a
// span and a length: a null span asks for the needed length (set, success);
// a span shorter than needed gives ERROR_MORE_DATA with the needed length;
// otherwise the result is written and its length set.
//
// Objects live in a table of 32 slots created on first use (GetParameterSet)
// and destroyed together (DestroyAllParameterSets). Operations on one object
// may run from several threads: the engines guard their caches, and private
// keys and per-signature secrets are only ever held in buffers that are wiped
// on every return path.
#ifndef VELT_CRYPTPROV_SCHEMES_PARAMETER_SET_H_
#define VELT_CRYPTPROV_SCHEMES_PARAMETER_SET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velt::cryptprov {

// Where per-signature secrets and wrap exponents come from: fills the span.
using RandomSource = std::function<void(std::span<uint8_t>)>;
// The provider's generator (RandomGenerator::Instance()).
RandomSource ProviderRandom();

class ParameterSet {
 public:
  virtual ~ParameterSet() = default;
  ParameterSet(const ParameterSet&) = delete;
  ParameterSet& operator=(const ParameterSet&) = delete;

  int set() const { return set_; }
  size_t private_bytes() const { return nq_words_ * 4; }
  size_t public_bytes() const { return np_words_ * 4; }
  size_t signature_bytes() const { return 2 * private_bytes(); }
  bool initialized() const { return initialized_; }

  // Public key of a private key (any non-empty length).
  virtual uint32_t PublicKey(std::span<const uint8_t> private_key, std::span<uint8_t> out,
                             size_t& out_len) = 0;
  // Draws a private key of private_bytes() and computes its public key. On
  // failure the private key buffer is zeroed. Both spans must be exactly
  // private_bytes() and public_bytes() long (else NTE_BAD_LEN).
  uint32_t GenerateKeyPair(std::span<uint8_t> private_key, std::span<uint8_t> public_key);
  // r then s, private_bytes() each.
  virtual uint32_t Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key,
                        std::span<uint8_t> out, size_t& out_len) = 0;
  // 0 when valid, NTE_BAD_SIGNATURE when not.
  virtual uint32_t Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                          std::span<const uint8_t> signature) = 0;
  virtual uint32_t Agree(std::span<const uint8_t> peer_public_key,
                         std::span<const uint8_t> private_key, std::span<uint8_t> out,
                         size_t& out_len) = 0;
  virtual uint32_t Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key,
                        std::span<uint8_t> out, size_t& out_len) = 0;
  virtual uint32_t Unwrap(std::span<const uint8_t> ciphertext, std::span<const uint8_t> private_key,
                          std::span<uint8_t> out, size_t& out_len) = 0;
  // 0 when `public_key` is a usable public key of this set (public_bytes()
  // long, in the set's group or on its curve), otherwise NTE_BAD_KEY.
  virtual uint32_t CheckPublicKey(std::span<const uint8_t> public_key) = 0;

  // For tests: replaces the source of per-operation secrets.
  void SetRandomForTesting(RandomSource random) { random_ = std::move(random); }

 protected:
  ParameterSet(int set, size_t nq_words, size_t np_words)
      : set_(set), nq_words_(nq_words), np_words_(np_words), random_(ProviderRandom()) {}

  // Applies the output convention for a result of `needed` bytes: returns
  // true when the caller should write into out (out_len is set in any case),
  // false with `code` set to 0 (length query) or ERROR_MORE_DATA.
  static bool ReserveOutput(std::span<uint8_t> out, size_t needed, size_t& out_len, uint32_t& code);

  const int set_;
  const size_t nq_words_;
  const size_t np_words_;
  bool initialized_ = false;
  RandomSource random_;
};

// The object of `set` (0 stands for 8), created and initialised on first use
// under the table's lock; null for a set without domain parameters (and for
// the curve sets until the curve engine provides them) or when building it
// failed. The object stays valid until DestroyAllParameterSets.
ParameterSet* GetParameterSet(int set);
// Destroys every set object with its tables and caches.
void DestroyAllParameterSets();

// The curve sets (11 to 13, 27 to 29) come from the curve engine through this
// hook (curve_set_hook.cc); null while no curve engine is built in.
std::unique_ptr<ParameterSet> CreateCurveParameterSet(int set);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_SCHEMES_PARAMETER_SET_H_

// OpenSSL's gost engine as the test-only reference that checks this
// system's GOST R 34.10-2001 signatures. Header-only: its users link
// libcrypto (and have libengine-gost-openssl installed by setup.sh).
#ifndef VELT_TESTING_GOST_ENGINE_H_
#define VELT_TESTING_GOST_ENGINE_H_

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace velt::testing {

// OpenSSL's gost engine verifying a GOST R 34.10-2001 signature on the
// CryptoPro-A curve (set 11) over a given digest. Byte orders, as the
// provider's own tests against the engine found them: the engine reads the
// digest least significant byte first, as the provider gives it; the
// public key is x then y, each least significant byte first, in the
// PUBLICKEYBLOB after its 16-byte header; the engine's signature is s then
// r, each most significant byte first: the provider's r then s, each least
// significant byte first, reversed as a whole.
class GostEngine {
 public:
  GostEngine() {
    ENGINE_load_builtin_engines();
    engine_ = ENGINE_by_id("gost");
    if (engine_ == nullptr || ENGINE_init(engine_) != 1) return;
    if (ENGINE_set_default(engine_, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS) !=
        1) {
      return;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine_);
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0) {
      EVP_PKEY_keygen(ctx, &key_);
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~GostEngine() {
    EVP_PKEY_free(key_);
    if (engine_ != nullptr) {
      ENGINE_finish(engine_);
      ENGINE_free(engine_);
    }
  }
  GostEngine(const GostEngine&) = delete;
  GostEngine& operator=(const GostEngine&) = delete;
  bool ready() const { return key_ != nullptr; }

  bool Verifies(std::span<const uint8_t> public_key_blob, std::span<const uint8_t> digest,
                std::span<const uint8_t> signature) {
    if (public_key_blob.size() != 16 + 64 || signature.size() != 64) return false;
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key_));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    BIGNUM* x = BN_lebin2bn(public_key_blob.data() + 16, 32, nullptr);
    BIGNUM* y = BN_lebin2bn(public_key_blob.data() + 48, 32, nullptr);
    EC_POINT* point = EC_POINT_new(group);
    const bool key_set = EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) == 1 &&
                         EC_KEY_set_public_key(ec, point) == 1;
    EC_POINT_free(point);
    BN_free(x);
    BN_free(y);
    if (!key_set) return false;
    const std::vector<uint8_t> engine_order(signature.rbegin(), signature.rend());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, engine_);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, engine_order.data(), engine_order.size(), digest.data(),
                                    digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }

 private:
  ENGINE* engine_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_GOST_ENGINE_H_

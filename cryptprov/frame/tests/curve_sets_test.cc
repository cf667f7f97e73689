// Key sets on the elliptic-curve parameter sets (11 to 13, 27 to 29) through
// the exported entry points: key, blob and signature sizes, the refusals,
// session keys and pairs carried under curve keys, and their containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/der/der.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/frame/tests/provider_library.h"
#include "cryptprov/numbers/provider_errors.h"

namespace velt::cryptprov::testing {
namespace {

using spi::HCRYPTKEY;
using spi::HCRYPTPROV;
using Bytes = std::vector<uint8_t>;

// One row of the table: a parameter set's number, its algorithm id, the OID text its pairs report,
// and its private and public key lengths in bytes.
struct CurveSet {
  int set;
  spi::ALG_ID alg;
  const char* oid;
  // The tests take twice this as the signature length, and compare it with 64 to choose the
  // container's check length.
  size_t private_bytes;
  // This is also the body length of a PUBLICKEYBLOB after its 16-byte header, and times 8 it is
  // the reported bit length: 96 bytes gives 768 bits.
  size_t public_bytes;
};

// clang-format off
constexpr CurveSet kCurveSets[] = {
    {11, 0xAA3A, "1.3.6.1.4.1.32473.1.5.8", 32, 64},
    {12, 0xAA3F, "1.3.6.1.4.1.32473.1.5.13", 32, 64},
    {13, 0xAA40, "1.3.6.1.4.1.32473.1.5.14", 32, 64},
    {27, 0xAA3B, "1.3.6.1.4.1.32473.1.5.9", 32, 64},
    {28, 0xAA3C, "1.3.6.1.4.1.32473.1.5.10", 48, 96},
    {29, 0xAA3D, "1.3.6.1.4.1.32473.1.5.11", 68, 136},
};
// clang-format on
constexpr spi::ALG_ID kSet4 = 0xAA33;
// kSet8 is also what DefaultSets restores on destruction, so both defaults are kSet8 between
// tests.
constexpr spi::ALG_ID kSet8 = 0xAA21;

// The process-wide parameter sets for new pairs, back to set 8 on leaving.
class DefaultSets {
 public:
  // Writes kx under provider parameter 51 and sig under 52, each as the address of the four-byte
  // id. A failed write fails the test, but the object is still built.
  DefaultSets(spi::ALG_ID kx, spi::ALG_ID sig) {
    EXPECT_TRUE(Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&kx), 0));
    EXPECT_TRUE(Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&sig), 0));
  }
  // Restores both parameters to kSet8, not to whatever they held before, and the results of these
  // calls are not checked.
  ~DefaultSets() {
    Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&kSet8), 0);
    Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&kSet8), 0);
  }
  // Copying is deleted so that the restoring destructor runs once per change.
  DefaultSets(const DefaultSets&) = delete;
  DefaultSets& operator=(const DefaultSets&) = delete;
};

// A new key set whose two pairs are of `kx` and `sig`; released on leaving.
struct KeySet {
  // The defaults live only through CreateKeySet, so the pairs it makes take kx and sig, while
  // later key sets and contexts see kSet8 again.
  KeySet(const std::string& name, spi::ALG_ID kx, spi::ALG_ID sig) {
    const DefaultSets defaults(kx, sig);
    keys = CreateKeySet(name);
  }
  // Uses one set for both pairs, under the container name "curve", which the first test reuses
  // when it reopens the container.
  explicit KeySet(spi::ALG_ID alg) : KeySet("curve", alg, alg) {}
  // A zero prov means creation failed, and then nothing is released.
  ~KeySet() {
    if (keys.prov != 0) Cp().ReleaseContext(keys.prov, 0);
  }
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  HCRYPTPROV prov() const { return keys.prov; }
  // Fetches the pair handle anew on each call. A failed fetch fails the test and returns 0.
  HCRYPTKEY Pair(uint32_t spec) const {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(Cp().GetUserKey(keys.prov, spec, &key));
    return key;
  }
  // Exported with no wrapping key (0).
  Bytes PublicBlob(uint32_t spec) const {
    return Blob(keys.prov, Pair(spec), 0, spi::PUBLICKEYBLOB);
  }

  // The tests read the provider handle and the container bytes from this member.
  NewKeySet keys;
};

// A verification-only context, released on leaving.
struct VerifyContext {
  // Acquired with an empty container name and the verify-context flag, so it holds no pairs of its
  // own; the tests import public keys into it.
  VerifyContext() {
    EXPECT_TRUE(Cp().AcquireContextQRT(&prov, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  }
  ~VerifyContext() {
    if (prov != 0) Cp().ReleaseContext(prov, 0);
  }
  VerifyContext(const VerifyContext&) = delete;
  VerifyContext& operator=(const VerifyContext&) = delete;
  HCRYPTPROV prov = 0;
};

// Four bytes, lowest first, the way the blob headers store ids and lengths: 0xAA3A gives 3A AA 00
// 00.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A text parameter without its terminating zero.
std::string Text(const Bytes& bytes) {
  // With no zero byte, find returns npos and substr keeps the whole text.
  const std::string text(bytes.begin(), bytes.end());
  return text.substr(0, text.find('\0'));
}

// Hashes data anew in prov with hash_alg and checks signature against key. The result is an error
// code, and the tests expect 0 when the signature is accepted.
uint32_t Verify(HCRYPTPROV prov, spi::ALG_ID hash_alg, const std::string& data,
                const Bytes& signature, HCRYPTKEY key) {
  return ErrorOf(Cp().VerifySignature(prov, HashOf(prov, hash_alg, data), signature.data(),
                                      static_cast<spi::DWORD>(signature.size()), key, nullptr, 0));
}

// For every set and both pair roles, checks the PUBLICKEYBLOB's size and header, its body against
// key parameter 15, the bit length from parameter 9 and the OID. It then checks the container's
// tail and reopens the container.
TEST(ACurveKeySet, HasTheSetsKeyAndBlobSizes) {
  for (const CurveSet& c : kCurveSets) {
    SCOPED_TRACE(c.set);
    const KeySet keys(c.alg);
    ASSERT_NE(keys.prov(), 0u);
    for (uint32_t spec : {spi::AT_KEYEXCHANGE, spi::AT_SIGNATURE}) {
      SCOPED_TRACE(spec);
      const HCRYPTKEY pair = keys.Pair(spec);
      const Bytes blob = keys.PublicBlob(spec);
      // For set 29 this is 136 + 16 = 152 bytes.
      ASSERT_EQ(blob.size(), c.public_bytes + 16);
      // The header is 6 2 0 0, then the alg id, then 0 'E' 'C' '1', then the bit length. For set
      // 28 the last four bytes are 00 03 00 00, which is 768 bits.
      Bytes header = {6, 2, 0, 0};
      for (const Bytes& part : {Le32(c.alg), Bytes{0, 'E', 'C', '1'},
                                Le32(static_cast<uint32_t>(c.public_bytes * 8))}) {
        header.insert(header.end(), part.begin(), part.end());
      }
      EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 16), header);
      EXPECT_EQ(Bytes(blob.begin() + 16, blob.end()), KeyParam(keys.prov(), pair, 15));
      EXPECT_EQ(KeyParam(keys.prov(), pair, 9), Le32(static_cast<uint32_t>(c.public_bytes * 8)));
      // The exchange pair's OID is read through parameter 62 and the signature pair's through 63.
      // Both pairs of a row share the row's OID.
      EXPECT_EQ(Text(KeyParam(keys.prov(), pair, spec == spi::AT_KEYEXCHANGE ? 62 : 63)), c.oid);
    }
    // Private keys above 64 bytes call for the 16-byte imitation check
    // instead of the 32-byte hash: the container ends with that value.
    const Bytes& container = keys.keys.container;
    // Set 29's 68-byte keys give 16; every other row gives 32.
    const size_t check = c.private_bytes > 64 ? 16 : 32;
    ASSERT_GT(container.size(), check + 2);
    // The tail is a DER octet string: tag 0x04, a one-byte length equal to check, then the check
    // bytes. For check 32 the tag sits 34 bytes from the end.
    EXPECT_EQ(container[container.size() - check - 2], 0x04);
    EXPECT_EQ(container[container.size() - check - 1], check);
    // Reopened under the same name "curve" that KeySet(alg) used, and its signature pair must
    // export the same public blob.
    const Opened reopened = OpenKeySet("curve", container);
    ASSERT_EQ(reopened.error, 0u) << std::hex << reopened.error;
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(Cp().GetUserKey(reopened.prov, spi::AT_SIGNATURE, &sig));
    EXPECT_EQ(Blob(reopened.prov, sig, 0, spi::PUBLICKEYBLOB), keys.PublicBlob(spi::AT_SIGNATURE));
    Cp().ReleaseContext(reopened.prov, 0);
  }
}

// Signatures are twice the private key length, e.g. 64 bytes for set 11 and 136 for set 29. A
// wrong length is refused as a bad key rather than as a bad signature.
TEST(ACurveKeySet, SignsWithTheSetsLengthAndRefusesOtherLengths) {
  for (const CurveSet& c : kCurveSets) {
    SCOPED_TRACE(c.set);
    const KeySet keys(c.alg);
    ASSERT_NE(keys.prov(), 0u);
    const size_t length = 2 * c.private_bytes;
    for (spi::ALG_ID hash_alg : {spi::CALG_TGR3411, spi::CALG_HSKARST, spi::CALG_SHA1}) {
      SCOPED_TRACE(hash_alg);
      // Signed with the key set's signature pair, then verified in a separate verify-only context
      // that holds only the imported public key.
      const Bytes signature = Sign(keys.prov(), HashOf(keys.prov(), hash_alg, "order"), 2);
      ASSERT_EQ(signature.size(), length);
      const VerifyContext verifier;
      const HCRYPTKEY key = ImportPublic(verifier.prov, keys.PublicBlob(spi::AT_SIGNATURE));
      ASSERT_NE(key, 0u);
      EXPECT_EQ(Verify(verifier.prov, hash_alg, "order", signature, key), 0u);
      EXPECT_EQ(Verify(verifier.prov, hash_alg, "other", signature, key), NTE_BAD_SIGNATURE);
      // The exchange pair of the same set has the same sizes, so only the key's value can make
      // this fail.
      EXPECT_EQ(Verify(keys.prov(), hash_alg, "order", signature, keys.Pair(spi::AT_KEYEXCHANGE)),
                NTE_BAD_SIGNATURE)
          << "the other pair of the same set";
      // 128 is a third wrong length for every row. The skip matters only if a row's length were
      // one of these, and no row's is (64, 96 or 136).
      for (size_t wrong : {length - 1, length + 1, size_t{128}}) {
        if (wrong == length) continue;
        SCOPED_TRACE(wrong);
        Bytes resized = signature;
        resized.resize(wrong);
        EXPECT_EQ(Verify(verifier.prov, hash_alg, "order", resized, key), NTE_BAD_KEY);
      }
    }
    // A short buffer is answered with the needed length.
    Bytes small(length - 1);
    // Asks for a signature into a buffer one byte short. The call fails with NTE_NO_MEMORY and
    // writes back the needed length, e.g. 63 in gives 64 out for set 11.
    auto small_length = static_cast<spi::DWORD>(small.size());
    EXPECT_EQ(ErrorOf(Cp().SignHash(keys.prov(), HashOf(keys.prov(), spi::CALG_TGR3411, "x"), 1,
                                    nullptr, 0, small.data(), &small_length)),
              NTE_NO_MEMORY);
    EXPECT_EQ(small_length, length);
  }
}

// SHA-512 values are signed with P-521 keys only; everything else refuses
// them, whatever its private key length.
TEST(ACurveKeySet, SignsSha512ValuesOnlyWithSet29) {
  // alg is used for both pairs, and error is the expected result of the real signing call.
  struct Case {
    spi::ALG_ID alg;
    uint32_t error;
  };
  const Case cases[] = {
      {0xAA3A, NTE_BAD_ALGID}, {0xAA3F, NTE_BAD_ALGID}, {0xAA40, NTE_BAD_ALGID},
      {0xAA3B, NTE_BAD_ALGID}, {0xAA3C, NTE_BAD_ALGID}, {0xAA3D, 0},
      {kSet4, NTE_BAD_ALGID},  {kSet8, NTE_BAD_ALGID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    const KeySet keys(c.alg);
    ASSERT_NE(keys.prov(), 0u);
    // A null buffer asks only for the length, and the test expects that to succeed for every alg.
    spi::DWORD length = 0;
    EXPECT_TRUE(Cp().SignHash(keys.prov(), HashOf(keys.prov(), spi::CALG_SHA2_512, "long"), 2,
                              nullptr, 0, nullptr, &length))
        << "the length query does not look at the hash";
    Bytes signature(length);
    // The same SHA-512 hash value is then signed for real. Only 0xAA3D accepts it, and kSet4 and
    // kSet8 are refused just like the shorter curve sets.
    EXPECT_EQ(ErrorOf(Cp().SignHash(keys.prov(), HashOf(keys.prov(), spi::CALG_SHA2_512, "long"), 2,
                                    nullptr, 0, signature.data(), &length)),
              c.error);
    if (c.error != 0) continue;
    // 136 is 2 × 68, set 29's signature length.
    EXPECT_EQ(length, 136u);
    const HCRYPTKEY sig = keys.Pair(spi::AT_SIGNATURE);
    EXPECT_EQ(Verify(keys.prov(), spi::CALG_SHA2_512, "long", signature, sig), 0u);
    // One changed letter must fail, which shows the check reads the hash value and not just the
    // signature's shape.
    EXPECT_EQ(Verify(keys.prov(), spi::CALG_SHA2_512, "lonG", signature, sig), NTE_BAD_SIGNATURE);
  }
}

// A session key goes from one curve key set to another under the key both
// agree from their exchange pairs, and from a verification-only context by
// ElGamal encryption under the recipient's exchange key.
TEST(ACurveKeySet, CarriesSessionKeysInSimpleBlobs) {
  // For each set, builds a sender, a recipient and an anonymous verify context, and each of two
  // routes must deliver an equal session key to the recipient.
  for (const CurveSet& c : kCurveSets) {
    SCOPED_TRACE(c.set);
    const KeySet sender("sender", c.alg, c.alg);
    const KeySet recipient("recipient", c.alg, c.alg);
    const VerifyContext anonymous;
    ASSERT_NE(sender.prov(), 0u);
    ASSERT_NE(recipient.prov(), 0u);
    // Each key set imports the other's exchange public key. The sender's copy wraps the key, and
    // the recipient's copy of the sender's key opens the agreed route.
    const HCRYPTKEY recipient_public =
        ImportPublic(sender.prov(), recipient.PublicBlob(spi::AT_KEYEXCHANGE));
    const HCRYPTKEY sender_public =
        ImportPublic(recipient.prov(), sender.PublicBlob(spi::AT_KEYEXCHANGE));
    // The anonymous context knows only the recipient's exchange key, so on its route the recipient
    // imports with no public key handle (0).
    const HCRYPTKEY anonymous_public =
        ImportPublic(anonymous.prov, recipient.PublicBlob(spi::AT_KEYEXCHANGE));
    ASSERT_NE(recipient_public, 0u);
    ASSERT_NE(sender_public, 0u);
    ASSERT_NE(anonymous_public, 0u);

    struct Route {
      HCRYPTPROV from;
      HCRYPTKEY under;
      HCRYPTKEY opened_with;
      // Expected at bytes 8 to 11 of the SIMPLEBLOB; the two routes expect different values.
      uint32_t wrap;
    };
    const Route routes[] = {
        {sender.prov(), recipient_public, sender_public, 0xAA21},
        {anonymous.prov, anonymous_public, 0, 0xA020},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(route.wrap);
      HCRYPTKEY session = 0;
      // Each route gets a fresh session key, generated in the context that sends it.
      ASSERT_TRUE(Cp().GenKey(route.from, spi::CALG_TG28147, 0, &session));
      const Bytes blob = Blob(route.from, session, route.under, spi::SIMPLEBLOB);
      ASSERT_GT(blob.size(), 12u) << std::hex << Cp().LastError();
      EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 12), Le32(route.wrap));
      HCRYPTKEY imported = 0;
      ASSERT_TRUE(Cp().ImportKey(recipient.prov(), blob.data(),
                                 static_cast<spi::DWORD>(blob.size()), route.opened_with, 0,
                                 &imported))
          << std::hex << Cp().LastError();
      // 21 bytes of 0x6B are encrypted as a final block under the original handle and under the
      // imported one. Equal ciphertexts show that the two handles hold the same key.
      Bytes sent(21, 0x6B), received(21, 0x6B);
      spi::DWORD n = 21;
      ASSERT_TRUE(Cp().Encrypt(route.from, session, 0, 1, 0, sent.data(), &n, n));
      ASSERT_TRUE(Cp().Encrypt(recipient.prov(), imported, 0, 1, 0, received.data(), &n, n));
      EXPECT_EQ(received, sent) << "the key arrived changed";
    }
  }
}

// The signature pair serves as a key-encryption key only when it shares the
// exchange pair's set.
TEST(ACurveKeySet, AgreesWithItsSignaturePairOnlyInTheSameSet) {
  struct Case {
    spi::ALG_ID kx, sig;
    uint32_t error;
  };
  // Only the first case puts both pairs in one set. The second pairs two sets of equal sizes, and
  // the third pairs a curve set with kSet8.
  const Case cases[] = {
      {0xAA3A, 0xAA3A, 0},
      {0xAA3A, 0xAA3B, NTE_BAD_KEY},
      {0xAA3C, kSet8, NTE_BAD_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    const KeySet keys("pairs", c.kx, c.sig);
    ASSERT_NE(keys.prov(), 0u);
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Cp().GenKey(keys.prov(), spi::CALG_CRKARST, 0, &session));
    spi::DWORD length = 0;
    // A length-only export with a null buffer is enough to show whether the signature pair is
    // accepted as the wrapping key.
    EXPECT_EQ(ErrorOf(Cp().ExportKey(keys.prov(), session, keys.Pair(spi::AT_SIGNATURE),
                                     spi::SIMPLEBLOB, 0, nullptr, &length)),
              c.error);
  }
}

// A curve pair moves into another new key set in a PRIVATEKEYBLOB, under a
// shared session key and under ElGamal encryption to the target's exchange
// key.
TEST(ACurveKeySet, MovesItsPairsInPrivateKeyBlobs) {
  // Each set's signature pair is moved into a second key set by two routes, checked by its header,
  // refused when altered, and then checked by signing.
  for (const CurveSet& c : kCurveSets) {
    SCOPED_TRACE(c.set);
    const KeySet source("source", c.alg, c.alg);
    const KeySet target("target", c.alg, c.alg);
    ASSERT_NE(source.prov(), 0u);
    ASSERT_NE(target.prov(), 0u);
    // Both contexts derive a key from the hash of the same text "pw", so the source's key and the
    // target's are equal and one opens what the other wraps.
    auto transport = [](HCRYPTPROV prov) {
      HCRYPTKEY key = 0;
      EXPECT_TRUE(
          Cp().DeriveKey(prov, spi::CALG_TG28147, HashOf(prov, spi::CALG_TGR3411, "pw"), 0, &key));
      return key;
    };
    const HCRYPTKEY target_public =
        ImportPublic(source.prov(), target.PublicBlob(spi::AT_KEYEXCHANGE));
    ASSERT_NE(target_public, 0u);
    struct Route {
      HCRYPTKEY under, opened_with;
      uint32_t wrap;
    };
    // Each transport key is derived once, when the array is built. The second route is opened with
    // no key handle, relying on the target's own exchange pair.
    const Route routes[] = {
        {transport(source.prov()), transport(target.prov()), 0x681F},
        {target_public, 0, 0xA020},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(route.wrap);
      const Bytes blob =
          Blob(source.prov(), source.Pair(spi::AT_SIGNATURE), route.under, spi::PRIVATEKEYBLOB);
      ASSERT_GT(blob.size(), 16u) << std::hex << Cp().LastError();
      // Bytes 4 to 7 hold the pair's alg id and bytes 8 to 11 the wrap id. For set 11 on the first
      // route this is 3A AA 00 00 1F 68 00 00.
      EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 12), [&] {
        Bytes b = Le32(c.alg);
        const Bytes w = Le32(route.wrap);
        b.insert(b.end(), w.begin(), w.end());
        return b;
      }());
      HCRYPTKEY imported = 0;
      // Flipping one bit of the last byte keeps the blob's length and header, so only the check of
      // the key itself can refuse it.
      Bytes tampered = blob;
      tampered.back() ^= 0x01;  // the top byte of the public key's y
      EXPECT_EQ(ErrorOf(Cp().ImportKey(target.prov(), tampered.data(),
                                       static_cast<spi::DWORD>(tampered.size()), route.opened_with,
                                       0, &imported)),
                NTE_BAD_DATA)
          << "bytes that are no pair";
      ASSERT_TRUE(Cp().ImportKey(target.prov(), blob.data(), static_cast<spi::DWORD>(blob.size()),
                                 route.opened_with, 0, &imported))
          << std::hex << Cp().LastError();
      // The target's signature pair is replaced by the imported one, so both key sets export equal
      // public blobs.
      EXPECT_EQ(target.PublicBlob(spi::AT_SIGNATURE), source.PublicBlob(spi::AT_SIGNATURE));
      // Signed in the target and verified in the source with the source's own pair.
      const Bytes signature = Sign(target.prov(), HashOf(target.prov(), spi::CALG_TGR3411, "m"), 2);
      EXPECT_EQ(
          Verify(source.prov(), spi::CALG_TGR3411, "m", signature, source.Pair(spi::AT_SIGNATURE)),
          0u)
          << "the moved pair signs as the original";
    }
  }
}

// Uses set 27's signature blob (64 + 16 = 80 bytes) and changes one field at a time; each change
// must be refused as bad data.
TEST(ACurveKeySet, RefusesPublicKeyBlobsOfAnotherShape) {
  const KeySet keys(0xAA3B);
  ASSERT_NE(keys.prov(), 0u);
  const Bytes good = keys.PublicBlob(spi::AT_SIGNATURE);
  ASSERT_EQ(good.size(), 80u);
  struct Case {
    const char* why;
    size_t offset;  // where `bytes` go, or the new length when `bytes` is empty
    Bytes bytes;
  };
  // Offset 9 turns 'E','C' into 'D','H'. Offset 12 writes 00 03, i.e. 768 bits, over 00 02 for
  // 512. Offset 4 makes the id 0xAA3C, a set whose public keys are 96 bytes. The last two cases
  // cut one byte or append a zero.
  const Case cases[] = {
      {"discrete-logarithm magic", 9, {'D', 'H'}},
      {"P-384's bit length", 12, {0x00, 0x03}},
      {"P-384's identifier", 4, {0x3C}},
      {"a byte short", 79, {}},
      {"a byte long", 81, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes blob = good;
    // Resizing to 79 drops the last byte, and resizing to 81 appends a zero byte.
    if (c.bytes.empty()) {
      blob.resize(c.offset);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + static_cast<ptrdiff_t>(c.offset));
    }
    HCRYPTKEY key = 0;
    EXPECT_EQ(ErrorOf(Cp().ImportKey(keys.prov(), blob.data(), static_cast<spi::DWORD>(blob.size()),
                                     0, 0, &key)),
              NTE_BAD_DATA);
  }
  // A P-256 point named as a CryptoPro-A key has that set's sizes but is no
  // point of that curve: refused as it is imported.
  Bytes renamed = good;
  // 0x3A makes the id 0xAA3A. The table gives that set the same 32/64 sizes as set 27, so only the
  // point check refuses the key, and the error is NTE_BAD_KEY rather than NTE_BAD_DATA.
  renamed[4] = 0x3A;
  HCRYPTKEY key = 0;
  EXPECT_EQ(ErrorOf(Cp().ImportKey(keys.prov(), renamed.data(),
                                   static_cast<spi::DWORD>(renamed.size()), 0, 0, &key)),
            NTE_BAD_KEY);
}

// Agreement reads the peer's key with the exchange pair's own set: a key of
// any other set, however well formed for its own, would give the two sides
// different values.
TEST(ACurveKeySet, AgreesOnlyWithPublicKeysOfItsExchangePairsSet) {
  // Both pairs of the own key set are set 11.
  const KeySet own("own", 0xAA3A, 0xAA3A);
  ASSERT_NE(own.prov(), 0u);
  struct Case {
    spi::ALG_ID alg;
    uint32_t error;
  };
  const Case cases[] = {
      {0xAA3A, 0},            // CryptoPro-A, the pair's own set
      {0xAA3F, NTE_BAD_KEY},  // CryptoPro-XchA, same sizes
      {0xAA3B, NTE_BAD_KEY},  // P-256, same sizes
      {kSet4, NTE_BAD_KEY},   // a discrete-logarithm key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    // Each peer is a new key set with both pairs in c.alg. Importing its exchange key must succeed
    // even where the later agreement is refused.
    const KeySet peer("peer", c.alg, c.alg);
    ASSERT_NE(peer.prov(), 0u);
    const HCRYPTKEY peer_public = ImportPublic(own.prov(), peer.PublicBlob(spi::AT_KEYEXCHANGE));
    ASSERT_NE(peer_public, 0u);
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Cp().GenKey(own.prov(), spi::CALG_TG28147, 0, &session));
    spi::DWORD length = 0;
    // A length-only export, which shows that the refusal comes at agreement rather than at import.
    EXPECT_EQ(ErrorOf(Cp().ExportKey(own.prov(), session, peer_public, spi::SIMPLEBLOB, 0, nullptr,
                                     &length)),
              c.error);
  }
}

// The parts of a container's pairs, and a container built from them with
// the GOST R 34.11-94 check (pairs with private keys of at most 64 bytes).
struct PairParts {
  // oid and date hold DER contents as text; the two keys hold raw octet-string contents.
  std::string oid, date;
  Bytes private_key, public_key;
};

// Walks the container's DER: an outer SEQUENCE, a skipped ENUMERATED and PrintableString, then a
// SEQUENCE with one SEQUENCE per pair. Each pair holds an OID, a GeneralizedTime and two OCTET
// STRINGs. The check after the pairs is not read.
std::vector<PairParts> PartsOf(const Bytes& container) {
  std::vector<PairParts> parts;
  der::Reader outer(container);
  auto r = outer.Enter(der::kSequence);
  // A container whose head does not have this shape gives an empty list.
  if (!r || !r->SkipIf(der::kEnumerated) || !r->SkipIf(der::kPrintableString)) return parts;
  auto keys = r->Enter(der::kSequence);
  // The walk stops when the pairs SEQUENCE is used up.
  while (keys && !keys->empty()) {
    auto k = keys->Enter(der::kSequence);
    auto oid = k ? k->ReadOid() : std::nullopt;
    auto date = k ? k->Read(der::kGeneralizedTime) : std::nullopt;
    auto private_key = k ? k->Read(der::kOctetString) : std::nullopt;
    auto public_key = k ? k->Read(der::kOctetString) : std::nullopt;
    if (!public_key) return {};
    parts.push_back({*oid, std::string(date->begin(), date->end()),
                     Bytes(private_key->begin(), private_key->end()),
                     Bytes(public_key->begin(), public_key->end())});
  }
  return parts;
}

// Writes the layout PartsOf reads, plus the check: version 1 and the name, then the pairs, then a
// final SEQUENCE of an OID and an OCTET STRING that holds the hash.
Bytes BuildContainer(const std::string& name, const std::vector<PairParts>& pairs) {
  auto bytes = [](const std::string& text) {
    // Views the string's bytes without a terminating zero.
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  der::Writer leading;
  const uint8_t version = 1;
  leading.Add(der::kEnumerated, {&version, 1});
  leading.Add(der::kPrintableString, bytes(name));
  der::Writer keys;
  keys.AddNested(der::kSequence, [&](der::Writer& w) {
    for (const PairParts& p : pairs) {
      w.AddNested(der::kSequence, [&](der::Writer& k) {
        k.AddOid(p.oid);
        k.Add(der::kGeneralizedTime, bytes(p.date));
        k.Add(der::kOctetString, p.private_key);
        k.Add(der::kOctetString, p.public_key);
      });
    }
  });
  // The hash covers the DER of the version and name followed by the pairs SEQUENCE, not the outer
  // SEQUENCE header. This is why those parts are written on their own first and then added raw
  // below.
  GostR341194 hash;
  hash.Update(leading.bytes());
  hash.Update(keys.bytes());
  uint8_t check[GostR341194::kSize];
  hash.Final(check);
  der::Writer container;
  container.AddNested(der::kSequence, [&](der::Writer& w) {
    w.AddRaw(leading.bytes());
    w.AddRaw(keys.bytes());
    w.AddNested(der::kSequence, [&](der::Writer& c) {
      c.AddOid("1.3.6.1.4.1.32473.1.2.1");
      // check is GostR341194::kSize bytes; the first test expects 32 for containers whose keys are
      // at most 64 bytes.
      c.Add(der::kOctetString, check);
    });
  });
  return container.Take();
}

// Each pair's keys must have its set's lengths; an empty public key is
// computed from the private key.
TEST(ACurveContainer, OpensOnlyWithTheLengthsOfItsSets) {
  // The exchange pair is set 11 (32/64 bytes) and the signature pair set 28 (48/96), so the two
  // pairs have different lengths.
  const KeySet keys("parts", 0xAA3A, 0xAA3C);
  ASSERT_NE(keys.prov(), 0u);
  const std::vector<PairParts> parts = PartsOf(keys.keys.container);
  ASSERT_EQ(parts.size(), 2u);
  // Rebuilding the unchanged parts must give the provider's container byte for byte. Each case's
  // result then comes from its change alone.
  ASSERT_EQ(BuildContainer("parts", parts), keys.keys.container);
  struct Case {
    const char* why;
    void (*change)(std::vector<PairParts>&);
    uint32_t error;
  };
  // p[0] is the exchange pair and p[1] the signature pair. Padding p[0]'s 32-byte private key to
  // 48 with 1s, or cutting p[1]'s 96-byte public key to 64, gives lengths of the other set.
  // Swapping the OIDs gives both pairs wrong lengths.
  const Case cases[] = {
      {"exchange public key left out", [](auto& p) { p[0].public_key.clear(); }, 0},
      {"signature public key left out", [](auto& p) { p[1].public_key.clear(); }, 0},
      {"a P-384 private key under the CryptoPro-A OID",
       [](auto& p) { p[0].private_key.resize(48, 1); }, NTE_BAD_KEYSET},
      {"a CryptoPro-A public key under the P-384 OID", [](auto& p) { p[1].public_key.resize(64); },
       NTE_BAD_KEYSET},
      {"the OIDs swapped", [](auto& p) { std::swap(p[0].oid, p[1].oid); }, NTE_BAD_KEYSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<PairParts> changed = parts;
    c.change(changed);
    // BuildContainer recomputes the check over the changed parts, so any refusal comes from the
    // lengths and not from the hash.
    const Opened opened = OpenKeySet("parts", BuildContainer("parts", changed));
    EXPECT_EQ(opened.error, c.error);
    // Only opened containers are compared. Each pair must export the original public blob, which
    // in the cleared cases shows that the public key was recomputed.
    if (opened.prov == 0) continue;
    for (uint32_t spec : {spi::AT_KEYEXCHANGE, spi::AT_SIGNATURE}) {
      HCRYPTKEY pair = 0;
      ASSERT_TRUE(Cp().GetUserKey(opened.prov, spec, &pair));
      EXPECT_EQ(Blob(opened.prov, pair, 0, spi::PUBLICKEYBLOB), keys.PublicBlob(spec));
    }
    Cp().ReleaseContext(opened.prov, 0);
  }
}

// The four asymmetric algorithms report the public key lengths of the
// context's pairs, or of its sets when it has no pairs.
TEST(ACurveKeySet, ReportsItsPublicLengthsInTheAlgorithmEnumerations) {
  // The exchange pair is set 28 (96 bytes, 768 bits) and the signature pair set 29 (136 bytes,
  // 1088 bits).
  const KeySet keys("lengths", 0xAA3C, 0xAA3D);
  ASSERT_NE(keys.prov(), 0u);
  std::optional<VerifyContext> verifier;
  {
    // The verify context is acquired while the defaults are 0xAA3B and 0xAA3D, and they return to
    // kSet8 before the enumeration. Its expected 512 and 1088 therefore come from the sets in
    // force when it was acquired.
    const DefaultSets defaults(0xAA3B, 0xAA3D);
    verifier.emplace();
  }
  struct Case {
    HCRYPTPROV prov;
    uint32_t kx_bits, sig_bits;
  };
  // 512 is set 27's 64 bytes × 8, and 1088 is 136 × 8.
  const Case cases[] = {{keys.prov(), 768, 1088}, {verifier->prov, 512, 1088}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kx_bits);
    std::map<std::string, uint32_t> bits, defaults;
    // Reads the first 24 records of both enumerations in step, starting each with CRYPT_FIRST.
    // Each record's bit length is bytes 4 and 5, low byte first.
    for (int i = 0; i < 24; ++i) {
      uint8_t record[32] = {};
      spi::DWORD length = sizeof record;
      ASSERT_TRUE(Cp().GetProvParam(c.prov, 1, record, &length, i == 0 ? spi::CRYPT_FIRST : 0));
      uint8_t extended[88] = {};
      length = sizeof extended;
      ASSERT_TRUE(Cp().GetProvParam(c.prov, 22, extended, &length, i == 0 ? spi::CRYPT_FIRST : 0));
      // The name is a zero-terminated string at byte 12 of the shorter record. A later record with
      // the same name overwrites the earlier entry.
      const std::string name(reinterpret_cast<const char*>(record + 12));
      bits[name] = record[4] | record[5] << 8;
      defaults[name] = extended[4] | extended[5] << 8;
      EXPECT_EQ(bits[name], defaults[name]) << name << " differs between 1 and 22";
      if (name == "CALG_TGR3410") {
        // In the longer record, bytes 8-9 and 12-13 hold this algorithm's minimum and maximum, low
        // byte first.
        EXPECT_EQ(extended[8] | extended[9] << 8, 512) << "minimum";
        EXPECT_EQ(extended[12] | extended[13] << 8, 8192) << "maximum";
      }
    }
    EXPECT_EQ(bits["CALG_SGKARST"], c.sig_bits);
    EXPECT_EQ(bits["CALG_TGR3410"], c.sig_bits);
    EXPECT_EQ(bits["CALG_ELGAM"], c.kx_bits);
    EXPECT_EQ(bits["CALG_KARSTDH"], c.kx_bits);
    EXPECT_EQ(bits["CALG_EC521_1042F"], 521u) << "the others keep the table's length";
  }
}

// A P-521 pair moved into a key set of CryptoPro-A pairs makes its container
// take the imitation check; the container read back opens with both pairs.
TEST(ACurveKeySet, KeepsAMovedPairOfAnotherSetInItsContainer) {
  // A set 29 source and a set 11 target: the moved pair has 68-byte keys in a container of 32-byte
  // ones.
  const KeySet source("source", 0xAA3D, 0xAA3D);
  const KeySet target("target", 0xAA3A, 0xAA3A);
  ASSERT_NE(source.prov(), 0u);
  ASSERT_NE(target.prov(), 0u);
  // Both sides derive the same key from the hash of "pw", one to wrap and one to open.
  auto transport = [](HCRYPTPROV prov) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(
        Cp().DeriveKey(prov, spi::CALG_CRKARST, HashOf(prov, spi::CALG_TGR3411, "pw"), 0, &key));
    return key;
  };
  const Bytes blob = Blob(source.prov(), source.Pair(spi::AT_SIGNATURE), transport(source.prov()),
                          spi::PRIVATEKEYBLOB);
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(Cp().ImportKey(target.prov(), blob.data(), static_cast<spi::DWORD>(blob.size()),
                             transport(target.prov()), 0, &imported))
      << std::hex << Cp().LastError();
  // Parameter 64 of the imported pair is read as the target's container bytes.
  const Bytes container = KeyParam(target.prov(), imported, 64);
  ASSERT_GT(container.size(), 18u);
  // With 16 check bytes, the octet string's tag is 18 bytes from the end and its length byte 17.
  EXPECT_EQ(container[container.size() - 18], 0x04);
  EXPECT_EQ(container[container.size() - 17], 16) << "the imitation check";
  const Opened reopened = OpenKeySet("target", container);
  ASSERT_EQ(reopened.error, 0u) << std::hex << reopened.error;
  for (uint32_t spec : {spi::AT_KEYEXCHANGE, spi::AT_SIGNATURE}) {
    SCOPED_TRACE(spec);
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(Cp().GetUserKey(reopened.prov, spec, &pair));
    EXPECT_EQ(Blob(reopened.prov, pair, 0, spi::PUBLICKEYBLOB), target.PublicBlob(spec));
  }
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(reopened.prov, spi::AT_SIGNATURE, &sig));
  // This is set 29's OID from the table, so the reopened signature pair keeps its own set.
  EXPECT_EQ(Text(KeyParam(reopened.prov, sig, 63)), "1.3.6.1.4.1.32473.1.5.11");
  // A 136-byte SHA-512 signature comes only from set 29 keys, as the SHA-512 test expects.
  EXPECT_EQ(Sign(reopened.prov, HashOf(reopened.prov, spi::CALG_SHA2_512, "m"), 2).size(), 136u);
  Cp().ReleaseContext(reopened.prov, 0);
}

// An ElGamal wrap under a curve set returns each half of the value without
// its top zero words. P-521's x fills only 521 of its 544 bits, so about one
// pair in 512 has an x whose top word is zero; such a pair still arrives.
TEST(ASet29PrivateKeyBlob, CarriesAPairWhoseXEndsInAZeroWord) {
  // Draws set 29 signature pairs until x has a zero top word, then moves that pair by ElGamal wrap
  // into another key set and compares the public blobs.
  const spi::ALG_ID set29 = 0xAA3D;
  const KeySet source("source", set29, set29);
  const KeySet target("target", set29, set29);
  ASSERT_NE(source.prov(), 0u);
  ASSERT_NE(target.prov(), 0u);
  // The blob body is x then y, 68 bytes each, low byte first, so bytes 64 to 67 after the 16-byte
  // header are x's top word. With 544 − 521 = 23 top bits zero, the word is zero only when the 9
  // bits below them are too: 1 in 2^9 = 512.
  auto x_top_word_is_zero = [](const Bytes& blob) {
    return blob.size() == 16 + 136 && blob[16 + 64] == 0 && blob[16 + 65] == 0 &&
           blob[16 + 66] == 0 && blob[16 + 67] == 0;
  };
  int tries = 1;
  // The pair made with the key set is checked first, and each retry replaces the signature pair
  // through GenKey. The 20000 bound is about 39 times the expected 512 draws.
  for (HCRYPTKEY key = 0; !x_top_word_is_zero(source.PublicBlob(spi::AT_SIGNATURE)); ++tries) {
    ASSERT_LT(tries, 20000) << "no such key drawn";
    ASSERT_TRUE(Cp().GenKey(source.prov(), spi::AT_SIGNATURE, 0, &key));
  }
  std::printf("a key with a zero top word of x after %d pairs\n", tries);
  const HCRYPTKEY target_public =
      ImportPublic(source.prov(), target.PublicBlob(spi::AT_KEYEXCHANGE));
  const Bytes blob =
      Blob(source.prov(), source.Pair(spi::AT_SIGNATURE), target_public, spi::PRIVATEKEYBLOB);
  ASSERT_GT(blob.size(), 16u) << std::hex << Cp().LastError();
  HCRYPTKEY imported = 0;
  // Opened with no key handle, as on the other ElGamal routes, relying on the target's own
  // exchange pair.
  ASSERT_TRUE(Cp().ImportKey(target.prov(), blob.data(), static_cast<spi::DWORD>(blob.size()), 0, 0,
                             &imported))
      << std::hex << Cp().LastError();
  // Equal blobs show that the pair arrived whole, including x's zero top word.
  EXPECT_EQ(target.PublicBlob(spi::AT_SIGNATURE), source.PublicBlob(spi::AT_SIGNATURE));
}

}  // namespace
}  // namespace velt::cryptprov::testing

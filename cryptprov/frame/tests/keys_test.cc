// Session keys, ciphers, hashes, signatures and key blobs through the
// exported entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cryptprov/frame/tests/provider_library.h"
#include "cryptprov/numbers/provider_errors.h"

namespace velt::cryptprov::testing {
namespace {

using spi::HCRYPTHASH;
using spi::HCRYPTKEY;
using spi::HCRYPTPROV;

class AKeySet : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = CreateKeySet("keys");
    ASSERT_NE(keys_.prov, 0u);
    prov_ = keys_.prov;
  }
  void TearDown() override {
    if (prov_ != 0) Cp().ReleaseContext(prov_, 0);
  }

  HCRYPTKEY SessionKey(spi::ALG_ID alg, uint32_t flags = 0) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(Cp().GenKey(prov_, alg, flags, &key));
    return key;
  }
  std::vector<uint8_t> Run(HCRYPTKEY key, std::vector<uint8_t> data, bool encrypt, bool final,
                           HCRYPTHASH hash = 0) {
    auto length = static_cast<spi::DWORD>(data.size());
    const bool ok = encrypt ? Cp().Encrypt(prov_, key, hash, final, 0, data.data(), &length,
                                           static_cast<spi::DWORD>(data.size()))
                            : Cp().Decrypt(prov_, key, hash, final, 0, data.data(), &length);
    EXPECT_TRUE(ok) << std::hex << Cp().LastError();
    return data;
  }
  std::vector<uint8_t> HashValue(HCRYPTHASH hash) {
    spi::DWORD length = 0;
    std::vector<uint8_t> out;
    if (!Cp().GetHashParam(prov_, hash, 2, nullptr, &length, 0)) return out;
    out.resize(length);
    if (!Cp().GetHashParam(prov_, hash, 2, out.data(), &length, 0)) out.clear();
    return out;
  }

  NewKeySet keys_;
  HCRYPTPROV prov_ = 0;
};

TEST_F(AKeySet, EncryptsInPiecesAsInOnePiece) {
  for (spi::ALG_ID alg : {spi::CALG_CRKARST, spi::CALG_TG28147}) {
    SCOPED_TRACE(alg);
    const HCRYPTKEY key = SessionKey(alg);
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const auto whole = Run(key, plain, true, true);
    auto first = Run(key, {plain.begin(), plain.begin() + 5}, true, false);
    const auto second = Run(key, {plain.begin() + 5, plain.end()}, true, true);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    EXPECT_NE(whole, plain);
    EXPECT_EQ(Run(key, whole, false, true), plain);
  }
}

TEST_F(AKeySet, FeedsTheGivenHashWithThePlaintext) {
  const HCRYPTKEY key = SessionKey(spi::CALG_TG28147);
  const std::vector<uint8_t> plain(20, 0x5A);
  HCRYPTHASH on_encrypt = 0, on_decrypt = 0;
  ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_SHA1, 0, 0, &on_encrypt));
  ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_SHA1, 0, 0, &on_decrypt));
  const auto cipher = Run(key, plain, true, true, on_encrypt);
  Run(key, cipher, false, true, on_decrypt);
  const HCRYPTHASH direct = HashOf(prov_, spi::CALG_SHA1, std::string(plain.begin(), plain.end()));
  EXPECT_EQ(HashValue(on_encrypt), HashValue(direct));
  EXPECT_EQ(HashValue(on_decrypt), HashValue(direct));
  std::vector<uint8_t> more(4);
  spi::DWORD length = 4;
  EXPECT_EQ(ErrorOf(Cp().Encrypt(prov_, key, on_encrypt, 1, 0, more.data(), &length, 4)),
            NTE_BAD_HASH_STATE)
      << "a finished hash takes no more data";
}

TEST_F(AKeySet, RefusesFixedParametersAndForeignKeys) {
  const HCRYPTKEY key = SessionKey(spi::CALG_CRKARST);
  const uint32_t cfb = 4, ofb = 1, gost = spi::CALG_TG28147, bad_alg = 0x1234;
  EXPECT_TRUE(Cp().SetKeyParam(prov_, key, 4, reinterpret_cast<const uint8_t*>(&cfb), 0));
  EXPECT_EQ(ErrorOf(Cp().SetKeyParam(prov_, key, 4, reinterpret_cast<const uint8_t*>(&ofb), 0)),
            NTE_FIXEDPARAMETER);
  EXPECT_EQ(ErrorOf(Cp().SetKeyParam(prov_, key, 7, reinterpret_cast<const uint8_t*>(&bad_alg), 0)),
            NTE_BAD_FLAGS);
  EXPECT_TRUE(Cp().SetKeyParam(prov_, key, 7, reinterpret_cast<const uint8_t*>(&gost), 0));
  EXPECT_EQ(KeyParam(prov_, key, 7), (std::vector<uint8_t>{0x1F, 0x68, 0, 0}));
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(Cp().GetUserKey(prov_, spi::AT_SIGNATURE, &pair));
  EXPECT_EQ(ErrorOf(Cp().SetKeyParam(prov_, pair, 4, reinterpret_cast<const uint8_t*>(&cfb), 0)),
            NTE_BAD_KEY);
  std::vector<uint8_t> data(8);
  spi::DWORD length = 8;
  EXPECT_EQ(ErrorOf(Cp().Encrypt(prov_, pair, 0, 1, 0, data.data(), &length, 8)), NTE_BAD_KEY);
  EXPECT_EQ(ErrorOf(Cp().DestroyKey(prov_, 0x1234)), NTE_BAD_KEY) << "unknown handles are refused";
  EXPECT_EQ(ErrorOf(Cp().DestroyHash(prov_, key)), NTE_BAD_HASH) << "a key is not a hash";
}

TEST_F(AKeySet, KeepsTheSignaturePairWhenItsHandleIsDestroyed) {
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(prov_, spi::AT_SIGNATURE, &sig));
  EXPECT_TRUE(Cp().DestroyKey(prov_, sig));
  const auto signature = Sign(prov_, HashOf(prov_, spi::CALG_HSKARST, "still here"), 2);
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(Cp().VerifySignature(prov_, HashOf(prov_, spi::CALG_HSKARST, "still here"),
                                   signature.data(), static_cast<spi::DWORD>(signature.size()), sig,
                                   nullptr, 0));
  EXPECT_EQ(ErrorOf(Cp().VerifySignature(prov_, HashOf(prov_, spi::CALG_HSKARST, "x"),
                                         signature.data(), 127, sig, nullptr, 0)),
            NTE_BAD_KEY)
      << "a signature of another length";
}

TEST_F(AKeySet, HashesTheDescriptionFirstWhenSigning) {
  const HCRYPTHASH hash = HashOf(prov_, spi::CALG_TGR3411, "data");
  const auto signature = Sign(prov_, hash, 2, "description");
  ASSERT_FALSE(signature.empty());
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(prov_, spi::AT_SIGNATURE, &sig));
  EXPECT_TRUE(Cp().VerifySignature(prov_, HashOf(prov_, spi::CALG_TGR3411, "datadescription"),
                                   signature.data(), static_cast<spi::DWORD>(signature.size()), sig,
                                   nullptr, 0));
  spi::DWORD length = static_cast<spi::DWORD>(signature.size());
  std::vector<uint8_t> again(length);
  EXPECT_EQ(ErrorOf(Cp().SignHash(prov_, hash, 2, "more", 0, again.data(), &length)),
            NTE_BAD_HASH_STATE);
  EXPECT_FALSE(Sign(prov_, hash, 2).empty()) << "without a description the stored value serves";
  length = 10;
  EXPECT_EQ(ErrorOf(Cp().SignHash(prov_, hash, 2, nullptr, 0, again.data(), &length)),
            NTE_NO_MEMORY);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(ErrorOf(Cp().SignHash(prov_, hash, 3, nullptr, 0, again.data(), &length)), NTE_NO_KEY);
}

TEST_F(AKeySet, LimitsTheImitationLength) {
  const HCRYPTKEY key = SessionKey(spi::CALG_TG28147);
  HCRYPTHASH full = 0, cut = 0;
  ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_TG28147_IMIT, key, 0, &full));
  ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_TG28147_IMIT, key, 0, &cut));
  const uint32_t seventeen = 17, four = 4;
  EXPECT_EQ(
      ErrorOf(Cp().SetHashParam(prov_, cut, 4, reinterpret_cast<const uint8_t*>(&seventeen), 0)),
      NTE_BAD_LEN);
  ASSERT_TRUE(Cp().SetHashParam(prov_, cut, 4, reinterpret_cast<const uint8_t*>(&four), 0));
  const uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(Cp().HashData(prov_, full, data, sizeof data, 0));
  ASSERT_TRUE(Cp().HashData(prov_, cut, data, sizeof data, 0));
  const auto value = HashValue(full);
  ASSERT_EQ(value.size(), 16u);
  EXPECT_EQ(HashValue(cut), std::vector<uint8_t>(value.begin(), value.begin() + 4));
  EXPECT_EQ(ErrorOf(Cp().SetHashParam(prov_, full, 4, reinterpret_cast<const uint8_t*>(&four), 0)),
            NTE_BAD_HASH_STATE)
      << "only before data";
  HCRYPTHASH wrong = 0;
  EXPECT_EQ(ErrorOf(Cp().CreateHash(prov_, spi::CALG_CRKARST_IMIT, key, 0, &wrong)), NTE_BAD_KEY);
}

TEST_F(AKeySet, DuplicatesHashesThatContinueIndependently) {
  for (spi::ALG_ID alg : {spi::CALG_TGR3411, spi::CALG_HSKARST, spi::CALG_SHA1, spi::CALG_SHA2_512,
                          spi::CALG_TG28147_IMIT, spi::CALG_CRKARST_IMIT}) {
    SCOPED_TRACE(alg);
    HCRYPTKEY key = 0;
    if (alg == spi::CALG_TG28147_IMIT) key = SessionKey(spi::CALG_TG28147);
    if (alg == spi::CALG_CRKARST_IMIT) key = SessionKey(spi::CALG_CRKARST);
    HCRYPTHASH a = 0, b = 0, whole = 0;
    ASSERT_TRUE(Cp().CreateHash(prov_, alg, key, 0, &a));
    ASSERT_TRUE(Cp().CreateHash(prov_, alg, key, 0, &whole));
    const uint8_t part1[5] = {1, 2, 3, 4, 5}, part2[4] = {6, 7, 8, 9},
                  both[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(Cp().HashData(prov_, a, part1, 5, 0));
    ASSERT_TRUE(Cp().DuplicateHash(prov_, a, nullptr, 0, &b));
    ASSERT_TRUE(Cp().HashData(prov_, b, part2, 4, 0));
    ASSERT_TRUE(Cp().HashData(prov_, whole, both, 9, 0));
    EXPECT_EQ(HashValue(b), HashValue(whole));
    EXPECT_NE(HashValue(a), HashValue(whole));
  }
}

TEST_F(AKeySet, DuplicatesAGostImitationOnlyUpToAMebibyteOfData) {
  const HCRYPTKEY key = SessionKey(spi::CALG_TG28147);
  HCRYPTHASH imitation = 0, copy = 0;
  ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_TG28147_IMIT, key, 0, &imitation));
  const std::vector<uint8_t> chunk(1 << 19, 0x11);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        Cp().HashData(prov_, imitation, chunk.data(), static_cast<spi::DWORD>(chunk.size()), 0));
  }
  ASSERT_TRUE(Cp().DuplicateHash(prov_, imitation, nullptr, 0, &copy)) << "exactly a mebibyte";
  ASSERT_TRUE(Cp().HashData(prov_, imitation, chunk.data(), 1, 0));
  EXPECT_EQ(ErrorOf(Cp().DuplicateHash(prov_, imitation, nullptr, 0, &copy)), NTE_BAD_HASH_STATE);
  EXPECT_EQ(HashValue(imitation).size(), 16u) << "the imitation itself goes on";
  EXPECT_TRUE(Cp().DuplicateHash(prov_, imitation, nullptr, 0, &copy)) << "a finished one copies";
}

TEST_F(AKeySet, DerivesTheSameKeyFromTheSameHashValue) {
  std::vector<uint8_t> blobs[2], ivs[2];
  for (int i = 0; i < 2; ++i) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(Cp().DeriveKey(prov_, spi::CALG_TG28147,
                               HashOf(prov_, spi::CALG_TGR3411, "password"), spi::CRYPT_EXPORTABLE,
                               &key));
    blobs[i] = Blob(prov_, key, 0, spi::SIMPLEBLOB);
    ivs[i] = KeyParam(prov_, key, 1);
  }
  ASSERT_FALSE(blobs[0].empty());
  EXPECT_EQ(blobs[0], blobs[1]);
  EXPECT_EQ(ivs[0].size(), 8u);
  EXPECT_EQ(ivs[0], ivs[1]);
  HCRYPTKEY key = 0;
  EXPECT_EQ(ErrorOf(Cp().DeriveKey(prov_, spi::CALG_SHA1, HashOf(prov_, spi::CALG_TGR3411, "p"), 0,
                                   &key)),
            NTE_BAD_ALGID);
  EXPECT_EQ(ErrorOf(Cp().DeriveKey(prov_, spi::CALG_TG28147, HashOf(prov_, spi::CALG_TGR3411, "p"),
                                   2, &key)),
            NTE_BAD_FLAGS);
}

// Two parties with their own key sets exchange a session key: the sender
// wraps it under the key agreed with the recipient's public key, the
// recipient unwraps it with the key agreed with the sender's.
TEST(ASimpleBlob, CarriesASessionKeyBetweenTwoContexts) {
  for (spi::ALG_ID alg : {spi::CALG_CRKARST, spi::CALG_TG28147}) {
    SCOPED_TRACE(alg);
    const NewKeySet sender = CreateKeySet("sender");
    const NewKeySet recipient = CreateKeySet("recipient");
    ASSERT_NE(sender.prov, 0u);
    ASSERT_NE(recipient.prov, 0u);
    HCRYPTKEY sender_kx = 0, recipient_kx = 0;
    ASSERT_TRUE(Cp().GetUserKey(sender.prov, spi::AT_KEYEXCHANGE, &sender_kx));
    ASSERT_TRUE(Cp().GetUserKey(recipient.prov, spi::AT_KEYEXCHANGE, &recipient_kx));
    const HCRYPTKEY recipient_public =
        ImportPublic(sender.prov, Blob(recipient.prov, recipient_kx, 0, spi::PUBLICKEYBLOB));
    const HCRYPTKEY sender_public =
        ImportPublic(recipient.prov, Blob(sender.prov, sender_kx, 0, spi::PUBLICKEYBLOB));
    ASSERT_NE(recipient_public, 0u);
    ASSERT_NE(sender_public, 0u);

    HCRYPTKEY session = 0;
    ASSERT_TRUE(Cp().GenKey(sender.prov, alg, 0, &session));
    std::vector<uint8_t> data(29, 0xC3);
    auto length = static_cast<spi::DWORD>(data.size());
    ASSERT_TRUE(Cp().Encrypt(sender.prov, session, 0, 1, 0, data.data(), &length, length));
    const auto blob = Blob(sender.prov, session, recipient_public, spi::SIMPLEBLOB);
    ASSERT_GT(blob.size(), 12u);
    EXPECT_EQ(blob[8] | blob[9] << 8, 0xAA21) << "wrapped under an agreed key";

    HCRYPTKEY imported = 0;
    ASSERT_TRUE(Cp().ImportKey(recipient.prov, blob.data(), static_cast<spi::DWORD>(blob.size()),
                               sender_public, 0, &imported))
        << std::hex << Cp().LastError();
    ASSERT_TRUE(Cp().Decrypt(recipient.prov, imported, 0, 1, 0, data.data(), &length));
    EXPECT_EQ(data, std::vector<uint8_t>(29, 0xC3));

    const std::vector<uint8_t> truncated(blob.begin(), blob.end() - 1);
    EXPECT_EQ(ErrorOf(Cp().ImportKey(recipient.prov, truncated.data(),
                                     static_cast<spi::DWORD>(truncated.size()), sender_public, 0,
                                     &imported)),
              NTE_BAD_DATA);
    Cp().ReleaseContext(sender.prov, 0);
    Cp().ReleaseContext(recipient.prov, 0);
  }
}

TEST(AnElGamalSimpleBlob, IsOpenedWithTheRecipientsKeyExchangePair) {
  // Set 4's group is larger than a key's material, so any material wraps.
  const uint32_t set4 = 0xAA33, set8 = 0xAA21;
  ASSERT_TRUE(Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&set4), 0));
  const NewKeySet recipient = CreateKeySet("elgamal");
  Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&set8), 0);
  ASSERT_NE(recipient.prov, 0u);
  HCRYPTPROV sender = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&sender, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  HCRYPTKEY recipient_kx = 0;
  ASSERT_TRUE(Cp().GetUserKey(recipient.prov, spi::AT_KEYEXCHANGE, &recipient_kx));
  const HCRYPTKEY recipient_public =
      ImportPublic(sender, Blob(recipient.prov, recipient_kx, 0, spi::PUBLICKEYBLOB));
  HCRYPTKEY session = 0;
  ASSERT_TRUE(Cp().GenKey(sender, spi::CALG_TG28147, 0, &session));
  const auto blob = Blob(sender, session, recipient_public, spi::SIMPLEBLOB);
  ASSERT_GT(blob.size(), 12u);
  EXPECT_EQ(blob[8] | blob[9] << 8, 0xA020);
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(Cp().ImportKey(recipient.prov, blob.data(), static_cast<spi::DWORD>(blob.size()), 0,
                             0, &imported))
      << std::hex << Cp().LastError();
  std::vector<uint8_t> data = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto length = static_cast<spi::DWORD>(data.size());
  ASSERT_TRUE(Cp().Encrypt(sender, session, 0, 1, 0, data.data(), &length, length));
  ASSERT_TRUE(Cp().Decrypt(recipient.prov, imported, 0, 1, 0, data.data(), &length));
  EXPECT_EQ(data, (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  Cp().ReleaseContext(sender, 0);
  Cp().ReleaseContext(recipient.prov, 0);
}

// Set 8's 512-bit modulus is below about a quarter of all 64-byte key
// materials: the scheme refuses to wrap those (NTE_BAD_DATA reaches the
// caller), every other one arrives intact.
TEST(AnElGamalSimpleBlob, UnderSet8ArrivesIntactOrIsRefused) {
  const NewKeySet recipient = CreateKeySet("elgamal8");
  ASSERT_NE(recipient.prov, 0u);
  HCRYPTPROV sender = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&sender, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  HCRYPTKEY recipient_kx = 0;
  ASSERT_TRUE(Cp().GetUserKey(recipient.prov, spi::AT_KEYEXCHANGE, &recipient_kx));
  const HCRYPTKEY recipient_public =
      ImportPublic(sender, Blob(recipient.prov, recipient_kx, 0, spi::PUBLICKEYBLOB));
  int arrived = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Cp().GenKey(sender, spi::CALG_TG28147, 0, &session));
    spi::DWORD length = 0;
    if (!Cp().ExportKey(sender, session, recipient_public, spi::SIMPLEBLOB, 0, nullptr, &length)) {
      EXPECT_EQ(Cp().LastError(), NTE_BAD_DATA);
      ++refused;
      continue;
    }
    const auto blob = Blob(sender, session, recipient_public, spi::SIMPLEBLOB);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(Cp().ImportKey(recipient.prov, blob.data(), static_cast<spi::DWORD>(blob.size()), 0,
                               0, &imported));
    std::vector<uint8_t> a(16, 0x42), b(16, 0x42);
    spi::DWORD n = 16;
    ASSERT_TRUE(Cp().Encrypt(sender, session, 0, 1, 0, a.data(), &n, n));
    ASSERT_TRUE(Cp().Encrypt(recipient.prov, imported, 0, 1, 0, b.data(), &n, n));
    EXPECT_EQ(a, b) << "key " << i << " arrived changed";
    ++arrived;
  }
  std::printf("%d keys arrived, %d refused\n", arrived, refused);
  EXPECT_GT(arrived, 0);
  Cp().ReleaseContext(sender, 0);
  Cp().ReleaseContext(recipient.prov, 0);
}

TEST(APrivateKeyBlob, MovesAPairIntoANewKeySet) {
  const NewKeySet source = CreateKeySet("source");
  const NewKeySet target = CreateKeySet("target");
  ASSERT_NE(source.prov, 0u);
  ASSERT_NE(target.prov, 0u);
  // Both sides derive the same transport key from a shared password.
  auto transport = [](HCRYPTPROV prov) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(
        Cp().DeriveKey(prov, spi::CALG_CRKARST, HashOf(prov, spi::CALG_TGR3411, "pw"), 0, &key));
    return key;
  };
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(source.prov, spi::AT_SIGNATURE, &sig));
  const auto blob = Blob(source.prov, sig, transport(source.prov), spi::PRIVATEKEYBLOB);
  ASSERT_GT(blob.size(), 16u);
  EXPECT_EQ(blob[8] | blob[9] << 8, 0x681E);

  HCRYPTKEY imported = 0;
  ASSERT_TRUE(Cp().ImportKey(target.prov, blob.data(), static_cast<spi::DWORD>(blob.size()),
                             transport(target.prov), 0, &imported))
      << std::hex << Cp().LastError();
  HCRYPTKEY target_sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(target.prov, spi::AT_SIGNATURE, &target_sig));
  EXPECT_EQ(imported, target_sig) << "the pair of the new key set is replaced";
  EXPECT_EQ(Blob(target.prov, target_sig, 0, spi::PUBLICKEYBLOB),
            Blob(source.prov, sig, 0, spi::PUBLICKEYBLOB));

  // A wrong transport key gives bytes that are no pair.
  HCRYPTKEY wrong = 0;
  ASSERT_TRUE(Cp().GenKey(target.prov, spi::CALG_CRKARST, 0, &wrong));
  EXPECT_EQ(ErrorOf(Cp().ImportKey(target.prov, blob.data(), static_cast<spi::DWORD>(blob.size()),
                                   wrong, 0, &imported)),
            NTE_BAD_DATA);
  HCRYPTPROV verify = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&verify, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  EXPECT_EQ(ErrorOf(Cp().ImportKey(verify, blob.data(), static_cast<spi::DWORD>(blob.size()), 0, 0,
                                   &imported)),
            NTE_PERM);
  Cp().ReleaseContext(verify, 0);
  Cp().ReleaseContext(source.prov, 0);
  Cp().ReleaseContext(target.prov, 0);
}

TEST_F(AKeySet, RefusesMalformedPublicKeyBlobs) {
  HCRYPTKEY kx = 0;
  ASSERT_TRUE(Cp().GetUserKey(prov_, spi::AT_KEYEXCHANGE, &kx));
  const auto good = Blob(prov_, kx, 0, spi::PUBLICKEYBLOB);
  ASSERT_EQ(good.size(), 80u);
  EXPECT_NE(ImportPublic(prov_, good), 0u);
  struct Case {
    size_t offset;  // the byte changed, or the new length when `cut`
    bool cut;
    uint32_t error;
    const char* why;
  };
  const Case cases[] = {
      {9, false, NTE_BAD_DATA, "curve magic for a discrete-logarithm set"},
      {12, false, NTE_BAD_DATA, "another bit length"},
      {79, true, NTE_BAD_DATA, "a byte short"},
      {1, false, NTE_BAD_DATA, "another version"},
      {0, false, NTE_BAD_TYPE, "another blob type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> blob = good;
    if (c.cut) {
      blob.resize(c.offset);
    } else {
      blob[c.offset] ^= 0x04;
    }
    HCRYPTKEY key = 0;
    EXPECT_EQ(ErrorOf(Cp().ImportKey(prov_, blob.data(), static_cast<spi::DWORD>(blob.size()), 0, 0,
                                     &key)),
              c.error);
  }
}

// A public key of the discrete-logarithm sets is y = g^x: a value outside
// g's group would agree on a constant (y = 1) or leak the private key, and
// is refused as it is imported.
TEST_F(AKeySet, RefusesDiscreteLogarithmPublicKeysOutsideTheGroup) {
  HCRYPTKEY kx = 0;
  ASSERT_TRUE(Cp().GetUserKey(prov_, spi::AT_KEYEXCHANGE, &kx));
  const auto good = Blob(prov_, kx, 0, spi::PUBLICKEYBLOB);
  ASSERT_EQ(good.size(), 80u);
  struct Case {
    uint8_t low_byte;
    uint8_t other_bytes;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, "zero"},
      {1, 0, "one"},
      {0xFF, 0xFF, "above the modulus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> blob = good;
    std::fill(blob.begin() + 16, blob.end(), c.other_bytes);
    blob[16] = c.low_byte;
    HCRYPTKEY key = 0;
    EXPECT_EQ(ErrorOf(Cp().ImportKey(prov_, blob.data(), static_cast<spi::DWORD>(blob.size()), 0, 0,
                                     &key)),
              NTE_BAD_KEY);
  }
  EXPECT_NE(ImportPublic(prov_, good), 0u);
}

// A handle, once destroyed, is refused for good and never given to another
// object: a caller holding a stale one cannot write into someone else's
// hash or use someone else's key.
TEST_F(AKeySet, NeverGivesADestroyedHandleToAnotherObject) {
  std::set<uintptr_t> seen;
  for (int i = 0; i < 200; ++i) {
    HCRYPTHASH stale = 0;
    ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_TGR3411, 0, 0, &stale));
    ASSERT_TRUE(Cp().DestroyHash(prov_, stale));
    HCRYPTHASH victim = 0;
    ASSERT_TRUE(Cp().CreateHash(prov_, spi::CALG_TGR3411, 0, 0, &victim));
    const uint8_t data[] = {'v', 'i', 'c', 't', 'i', 'm'};
    ASSERT_TRUE(Cp().HashData(prov_, victim, data, sizeof data, 0));
    const uint8_t intruder[] = {'x'};
    EXPECT_EQ(ErrorOf(Cp().HashData(prov_, stale, intruder, sizeof intruder, 0)), NTE_BAD_HASH);
    EXPECT_EQ(HashValue(victim), HashValue(HashOf(prov_, spi::CALG_TGR3411, "victim")));
    ASSERT_TRUE(Cp().DestroyHash(prov_, victim));

    HCRYPTKEY stale_key = SessionKey(spi::CALG_TG28147);
    ASSERT_TRUE(Cp().DestroyKey(prov_, stale_key));
    HCRYPTKEY key = SessionKey(spi::CALG_TG28147);
    std::vector<uint8_t> bytes(8);
    auto length = static_cast<spi::DWORD>(bytes.size());
    EXPECT_EQ(ErrorOf(Cp().Encrypt(prov_, stale_key, 0, 1, 0, bytes.data(), &length, length)),
              NTE_BAD_KEY);
    ASSERT_TRUE(Cp().DestroyKey(prov_, key));

    for (uintptr_t handle : {stale, victim, stale_key, key}) {
      EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given twice";
    }
  }
  HCRYPTPROV released = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&released, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  ASSERT_TRUE(Cp().ReleaseContext(released, 0));
  HCRYPTPROV next = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&next, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  EXPECT_NE(next, released);
  HCRYPTHASH hash = 0;
  EXPECT_EQ(ErrorOf(Cp().CreateHash(released, spi::CALG_TGR3411, 0, 0, &hash)), NTE_BAD_UID);
  Cp().ReleaseContext(next, 0);
}

}  // namespace
}  // namespace velt::cryptprov::testing

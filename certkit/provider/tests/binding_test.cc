// The provider binding through libcertkit.so's exports only (dlopen): how
// the provider is found and loaded, the open count, the OID tables, every
// operation with its codes and error convention, and the provider called
// directly on the other side of signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "certkit/provider/tests/certkit_library.h"
#include "cryptprov/frame/tests/provider_library.h"
#include "cryptprov/numbers/provider_errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using cryptprov::NTE_NO_KEY;
using cryptprov::testing::Cp;

// kGostHash, kKarstHash and kGostCipher appear in MapsOidsThroughItsTables with nonzero ids;
// kGostImit appears there only as the companion of kGostCipher.
constexpr char kGostHash[] = "1.3.6.1.4.1.32473.1.2.1";
constexpr char kKarstHash[] = "1.3.6.1.4.1.32473.1.1.1";
constexpr char kGostCipher[] = "1.3.6.1.4.1.32473.1.2.4";
constexpr char kGostImit[] = "1.3.6.1.4.1.32473.1.2.3";
// Must be the same key as kProviderEntryKey, or Register and Unregister would change an entry the
// binding never reads.
constexpr char kEntryKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Karst CSP";
// Equals kLoadFromRegistry, so every open in these tests looks at the test registry first.
constexpr int kRegistryLoad = 25;
constexpr uint32_t kNewKeySet = 8;
constexpr uint32_t kVerifyOnly = 0xF0000000;

// Each test has a home (logs, locks) and a registry of its own; the test
// program's folder is made the current one, so a file the library wrote
// there would be seen.
class ABinding : public ::testing::Test {
 protected:
  // The home and the registry point into the test's temp folder. The debug log starts off, because
  // LibraryDebugLogOn accepts only "1".
  ABinding()
      : home_env_("VELT_HOME", home_.path()),
        registry_env_("VELT_REGISTRY", home_ / "registry"),
        debug_env_("VELT_CERTKIT_DEBUG_LOG", "0") {}
  void SetUp() override {
    // With the home as the current folder, a file the library wrote relative to the current folder
    // would appear directly under home_, where the tests look for it.
    ASSERT_EQ(::chdir(home_.path().c_str()), 0);
    // Every test starts with an entry naming the provider beside the test program by an absolute
    // path.
    Register(ExecutableDirectory() + "libcryptprov.so");
  }
  void TearDown() override {
    // Closing what the helpers opened brings the open count back to zero, so the next test loads
    // the provider fresh. A failed open pushed 0, which is skipped.
    for (CertkitProv& prov : open_) {
      if (prov != 0) Ck().CloseContext(&prov);
    }
  }

  static void Register(const std::string& image_path) {
    RegistryKey(RegistryRoot::kLocalMachine, kEntryKey).SetString("Image Path", image_path);
  }
  // With the key gone, the registry lookup finds nothing and the binding falls back to the
  // executable's folder.
  static void Unregister() { RegistryKey(RegistryRoot::kLocalMachine, kEntryKey).Delete(); }

  // A context on a new key set (both pairs made by the provider).
  CertkitProv NewKeySet(const std::string& name) {
    // The buffer receives the new set's container and `length` its size; OpenedKeySet passes both
    // back to reopen the set.
    Bytes container(8192);
    auto length = static_cast<uint32_t>(container.size());
    CertkitProv prov = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function; callers check prov
    // != 0 themselves.
    EXPECT_EQ(Ck().OpenContext(&prov, name.c_str(), kRegistryLoad, 0, kNewKeySet, container.data(),
                               &length, nullptr),
              0);
    open_.push_back(prov);
    return prov;
  }
  // A context opened from the container of a new key set, as a
  // participant's own context is.
  CertkitProv OpenedKeySet(const std::string& name) {
    Bytes container(8192);
    auto length = static_cast<uint32_t>(container.size());
    CertkitProv made = 0;
    EXPECT_EQ(Ck().OpenContext(&made, name.c_str(), kRegistryLoad, 0, kNewKeySet, container.data(),
                               &length, nullptr),
              0);
    // Closing the creating context first makes the reopen below take the flags-0 path with the
    // container, rather than make another key set.
    EXPECT_EQ(Ck().CloseContext(&made), 0);
    CertkitProv prov = 0;
    EXPECT_EQ(Ck().OpenContext(&prov, name.c_str(), kRegistryLoad, 0, 0, container.data(), &length,
                               nullptr),
              0);
    open_.push_back(prov);
    return prov;
  }
  CertkitProv VerifyOnly() {
    CertkitProv prov = 0;
    // No name and no container buffers. The test suite uses this context as a verifier that holds
    // none of the signer's keys.
    EXPECT_EQ(Ck().OpenContext(&prov, "", kRegistryLoad, 0, kVerifyOnly, nullptr, nullptr, nullptr),
              0);
    open_.push_back(prov);
    return prov;
  }
  static Bytes PublicBlob(CertkitProv prov, uint32_t key_spec) {
    Bytes blob(4096);
    auto length = static_cast<uint32_t>(blob.size());
    // The 4096-byte buffer is cut to the length the export reports.
    EXPECT_EQ(Ck().ExportPublicKey(prov, key_spec, blob.data(), &length), 0);
    blob.resize(length);
    return blob;
  }
  static Bytes Sign(CertkitProv prov, const Bytes& data, const char* digest = kGostHash) {
    Bytes signature(512);
    auto length = static_cast<uint32_t>(signature.size());
    // Key spec 2 is the pair whose public blob the tests pass to Check; 3 is refused with 304 in
    // RefusesUnknownAlgorithmsKeySpecsAndMissingHandles.
    EXPECT_EQ(Ck().SetSign(prov, digest, 2, data.data(), static_cast<uint32_t>(data.size()),
                           signature.data(), &length),
              0);
    signature.resize(length);
    return signature;
  }
  static int Check(CertkitProv prov, const Bytes& data, const Bytes& signature, const Bytes& blob) {
    // Always verifies with kGostHash, so it fits only signatures made with Sign's default digest.
    return Ck().CheckSign(prov, kGostHash, data.data(), static_cast<uint32_t>(data.size()),
                          signature.data(), static_cast<uint32_t>(signature.size()), blob.data(),
                          static_cast<uint32_t>(blob.size()));
  }
  std::string Log(const std::string& name) const {
    // A missing log reads as empty, so find() on it gives npos.
    return ReadFileIfExists(home_ / ("Logs/certkit/" + name)).value_or("");
  }

  ::velt::testing::TempDir home_;
  ::velt::testing::ScopedEnv home_env_;
  ::velt::testing::ScopedEnv registry_env_;
  ::velt::testing::ScopedEnv debug_env_;
  // Every context the helpers opened, for TearDown to close.
  std::vector<CertkitProv> open_;
};

// The provider comes from the registry's absolute path, else from beside
// the executable; a relative path in the registry is refused rather than
// searched for, and a path that names nothing gives 324.
TEST_F(ABinding, LoadsTheProviderOnlyFromAnAbsolutePathOrBesideTheProgram) {
  struct Case {
    const char* why;
    std::string image_path;  // empty: no registry entry
    int result;
  };
  // Each case closes what it opened. The count returns to 0 and the provider is released, so the
  // next case loads again from its own path.
  const Case cases[] = {
      {"the registry's path", ExecutableDirectory() + "libcryptprov.so", 0},
      {"no entry: beside the program", "", 0},
      {"a bare name", "libcryptprov.so", 324},
      {"a relative path", "./libcryptprov.so", 324},
      {"a path that names nothing", home_ / "missing/libcryptprov.so", 324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.image_path.empty()) {
      Unregister();
    } else {
      Register(c.image_path);
    }
    CertkitProv prov = 0;
    // A refused open must leave prov 0; a successful one must leave it nonzero.
    EXPECT_EQ(Ck().OpenContext(&prov, "", kRegistryLoad, 0, kVerifyOnly, nullptr, nullptr, nullptr),
              c.result);
    EXPECT_EQ(prov != 0, c.result == 0);
    if (prov != 0) {
      EXPECT_EQ(Ck().CloseContext(&prov), 0);
    }
    // Close resets prov to 0 as well.
    EXPECT_EQ(prov, 0u);
  }
  // The refused cases log "ERROR!!!" to cspload.log in the home's log folder.
  EXPECT_NE(Log("cspload.log").find("ERROR!!!"), std::string::npos);
  // Because the home is the current folder, a log written relative to the current folder would
  // show up here.
  EXPECT_FALSE(std::filesystem::exists(home_ / "cspload.log")) << "nothing in the current folder";
}

// The provider is loaded by the first open and released by the last close:
// two opens and one close keep it, the second close releases it, and the
// next open loads it again (one "cspPath" line per load).
TEST_F(ABinding, KeepsTheProviderWhileAContextIsOpen) {
  // Counts loads by the "cspPath = " lines that Load writes once a path is found. dlopen succeeds
  // in this test, so each line is one load.
  const auto loads = [this] {
    const std::string log = Log("cspload.log");
    size_t n = 0;
    for (size_t at = log.find("cspPath = "); at != std::string::npos;
         at = log.find("cspPath = ", at + 1)) {
      ++n;
    }
    return n;
  };
  CertkitProv a = 0, b = 0;
  void* module = nullptr;
  // The last argument receives the provider's dlopen handle.
  ASSERT_EQ(Ck().OpenContext(&a, "", kRegistryLoad, 0, kVerifyOnly, nullptr, nullptr, &module), 0);
  EXPECT_NE(module, nullptr);
  ASSERT_EQ(Ck().OpenContext(&b, "", kRegistryLoad, 0, kVerifyOnly, nullptr, nullptr, nullptr), 0);
  // The second open found the provider loaded and did not load it again.
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(Ck().CloseContext(&a), 0);
  const Bytes data = {1, 2, 3};
  Bytes hash(64);
  auto length = static_cast<uint32_t>(hash.size());
  // b alone keeps the count at 1, so the entry points still serve it after a's close.
  EXPECT_EQ(Ck().GetHash(b, kGostHash, 0, data.data(), 3, hash.data(), &length), 0)
      << "the second context still works";
  EXPECT_EQ(Ck().CloseContext(&b), 0);
  // The first close set b to 0, and Close answers 324 for a zero handle.
  EXPECT_EQ(Ck().CloseContext(&b), 324) << "closed twice";
  CertkitProv c = 0;
  ASSERT_EQ(Ck().OpenContext(&c, "", kRegistryLoad, 0, kVerifyOnly, nullptr, nullptr, nullptr), 0);
  // b's close brought the count to zero and unloaded, so this open loaded once more.
  EXPECT_EQ(loads(), 2u);
  EXPECT_EQ(Ck().CloseContext(&c), 0);
  CertkitProv bogus = 12345;
  // The count is 0 again after c closes, so Close returns 324 before asking the provider about
  // this handle.
  EXPECT_EQ(Ck().CloseContext(&bogus), 324);
}

TEST_F(ABinding, MapsOidsThroughItsTables) {
  struct AlgCase {
    const char* oid;
    uint32_t alg_id;
  };
  // An unknown or empty OID maps to id 0 with result 0, not an error.
  const AlgCase algs[] = {
      {"1.3.6.1.4.1.32473.1.1.1", 0x801C},
      {"1.3.6.1.4.1.32473.1.2.1", 0x801D},
      {"1.3.6.1.4.1.32473.1.3.1", 0x801B},
      {"1.3.6.1.4.1.32473.1.2.2", 0x201D},
      {"1.3.6.1.4.1.32473.1.2.4", 0x681F},
      {"1.3.6.1.4.1.32473.1.4.4", 0xAA21},
      {"1.3.6.1.4.1.32473.1.3.4", 0xA020},
      {"1.2.3.4", 0},
      {"", 0},
  };
  for (const AlgCase& c : algs) {
    // Starts away from every expected value, so an output left untouched fails.
    uint32_t alg = 0xFFFF;
    EXPECT_EQ(Ck().OIDtoAlgId(c.oid, &alg), 0) << c.oid;
    EXPECT_EQ(alg, c.alg_id) << c.oid;
  }
  struct TextCase {
    const char* oid;
    const char* companion;
  };
  // Each non-digest OID has a companion OID; a digest maps to the empty string.
  const TextCase companions[] = {
      {"1.3.6.1.4.1.32473.1.2.2", "1.3.6.1.4.1.32473.1.2.1"},
      {"1.3.6.1.4.1.32473.1.1.2", "1.3.6.1.4.1.32473.1.1.1"},
      {"1.3.6.1.4.1.32473.1.2.4", "1.3.6.1.4.1.32473.1.2.3"},
      {"1.3.6.1.4.1.32473.1.1.4", "1.3.6.1.4.1.32473.1.1.3"},
      {"1.3.6.1.4.1.32473.1.2.1", ""},  // a digest has none
  };
  for (const TextCase& c : companions) {
    // Preset to "x", so a field the call leaves unwritten shows up.
    char out[CERTKIT_OID_FIELD] = "x";
    EXPECT_EQ(Ck().OIDtoHashOID(c.oid, out, sizeof out), 0);
    EXPECT_STREQ(out, c.companion) << c.oid;
  }
  char tiny[4];
  // A 4-byte field is too short for the companion OID: 347.
  EXPECT_EQ(Ck().OIDtoHashOID("1.3.6.1.4.1.32473.1.2.2", tiny, sizeof tiny), 347);
  struct ClassCase {
    uint32_t alg_class;
    const char* default_oid;
    uint32_t count;
  };
  // For each class, the default OID and how many OIDs OIDInfo lists; a class with none gives ""
  // and 0.
  const ClassCase classes[] = {
      {0xA000, "1.3.6.1.4.1.32473.1.4.4", 2},
      {0x8000, "1.3.6.1.4.1.32473.1.1.1", 5},
      {0x2000, "1.3.6.1.4.1.32473.1.1.2", 2},
      {0x6000, "1.3.6.1.4.1.32473.1.1.4", 2},
      {0x4000, "", 0},
  };
  for (const ClassCase& c : classes) {
    char oid[CERTKIT_OID_FIELD] = "x";
    EXPECT_EQ(Ck().AlgClassToOID(c.alg_class, oid, sizeof oid), 0);
    EXPECT_STREQ(oid, c.default_oid);
    char names[5][CERTKIT_OID_FIELD] = {}, oids[5][CERTKIT_OID_FIELD] = {};
    // On input count is the capacity in rows; on output it is the number listed.
    uint32_t count = 5;
    EXPECT_EQ(Ck().OIDInfo(c.alg_class, &count, names[0], oids[0]), 0);
    EXPECT_EQ(count, c.count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t alg = 0;
      EXPECT_EQ(Ck().OIDtoAlgId(oids[i], &alg), 0);
      // Each listed OID maps back to an id of its own class, so the tables agree with one another.
      EXPECT_EQ(alg & 0xE000, c.alg_class) << names[i];
    }
  }
  char names[1][CERTKIT_OID_FIELD], oids[1][CERTKIT_OID_FIELD];
  uint32_t one = 1;
  // A capacity of 1 for a class of 5 gives 347, and the count comes back raised to the number
  // needed.
  EXPECT_EQ(Ck().OIDInfo(0x8000, &one, names[0], oids[0]), 347);
  EXPECT_EQ(one, 5u) << "the count needed comes back";
}

TEST_F(ABinding, RefusesUnknownAlgorithmsKeySpecsAndMissingHandles) {
  const CertkitProv prov = NewKeySet("codes");
  ASSERT_NE(prov, 0u);
  const Bytes data = {1, 2, 3};
  Bytes out(512);
  auto length = static_cast<uint32_t>(out.size());
  // An unknown digest OID gives 309 from HashOf before any hash object is made.
  EXPECT_EQ(Ck().GetHash(prov, "1.2.3.4", 0, data.data(), 3, out.data(), &length), 309);
  length = static_cast<uint32_t>(out.size());
  // Key spec 3 is refused for signing: 304.
  EXPECT_EQ(Ck().SetSign(prov, kGostHash, 3, data.data(), 3, out.data(), &length), 304);
  Bytes plain = data;
  const Bytes blob = PublicBlob(prov, 1);
  const uint8_t* blobs[] = {blob.data()};
  const uint32_t blob_lengths[] = {static_cast<uint32_t>(blob.size())};
  uint8_t* keys[] = {out.data()};
  uint32_t key_lengths[] = {static_cast<uint32_t>(out.size())};
  // An unknown cipher OID: 312.
  EXPECT_EQ(
      Ck().Encrypt(prov, "1.2.3.4", 1, blobs, blob_lengths, plain.data(), 3, keys, key_lengths),
      312);
  EXPECT_EQ(Ck().Encrypt(prov, kGostCipher, 0xFFFFFFFF, blobs, blob_lengths, plain.data(), 3, keys,
                         key_lengths),
            302)
      << "a count no envelope has is refused before anything is allocated for it";
  // A null provider handle is 324 everywhere.
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Ck().GetHash(0, kGostHash, 0, data.data(), 3, out.data(), &length), 324);
  EXPECT_EQ(Ck().SetSign(0, kGostHash, 2, data.data(), 3, out.data(), &length), 324);
  EXPECT_EQ(Check(0, data, out, blob), 324);
  EXPECT_EQ(Ck().ExportPublicKey(0, 1, out.data(), &length), 324);
  EXPECT_EQ(Ck().RandomSess(0, kGostCipher, out.data(), &length), 324);
  EXPECT_EQ(Ck().GetProviderParam(0, 6, out.data(), &length), 324);
  EXPECT_EQ(Ck().GetKeyParam(0, 1, 60, out.data(), &length), 324);
  EXPECT_EQ(
      Ck().Encrypt(0, kGostCipher, 1, blobs, blob_lengths, plain.data(), 3, keys, key_lengths),
      324);
}

// An operation code (3001-3013) gives way to the provider's own error; any
// other library code stands as it is.
TEST_F(ABinding, ReturnsTheProvidersErrorOnlyForOperationCodes) {
  const CertkitProv prov = NewKeySet("convention");
  ASSERT_NE(prov, 0u);
  const Bytes data = {4, 5, 6};
  const Bytes good_blob = PublicBlob(prov, 2);
  Bytes bad_blob = good_blob;
  bad_blob[0] = 0x01;  // a SIMPLEBLOB's type where a PUBLICKEYBLOB must be
  cryptprov::spi::HCRYPTKEY key = 0;
  // The provider is called directly with the same bad blob to learn its own error, which the
  // binding's result is compared with below.
  ASSERT_FALSE(
      Cp().ImportKey(prov, bad_blob.data(), static_cast<uint32_t>(bad_blob.size()), 0, 0, &key));
  const uint32_t provider_says = Cp().LastError();
  // Checks that the provider's code is not one of the library's small codes, so the comparison
  // below can tell which of the two came back.
  EXPECT_EQ(provider_says & 0xFFFF0000u, 0x80090000u);
  EXPECT_EQ(Check(prov, data, Sign(prov, data), bad_blob), static_cast<int>(provider_says))
      << "import failed (3002): the provider's code";
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(Check(prov, other, Sign(prov, data), good_blob), 307)
      << "a signature that does not verify stays 307";
  Bytes out(8);
  auto length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Ck().GetHash(prov, kGostHash, 0, data.data(), 3, out.data(), &length),
            static_cast<int>(cryptprov::ERROR_MORE_DATA))
      << "hash value into a short buffer (3010)";
  // The length comes back as the 32 bytes the digest needs, although the buffer held 8.
  EXPECT_EQ(length, 32u);
  // Failure logs the converted code to chkSign.log.
  EXPECT_NE(Log("chkSign.log").find("Error # 0x"), std::string::npos);
}

// Signatures made through the binding verify through the provider called
// directly, and the other way round.
TEST_F(ABinding, SignsAndVerifiesAsTheProviderDoesDirectly) {
  const CertkitProv signer = NewKeySet("signer");
  const CertkitProv verifier = VerifyOnly();
  ASSERT_NE(signer, 0u);
  // 1000 bytes of one value, signed with each digest in turn.
  const Bytes data(1000, 0x5C);
  const Bytes blob = PublicBlob(signer, 2);
  for (const char* digest : {kGostHash, kKarstHash}) {
    SCOPED_TRACE(digest);
    const Bytes signature = Sign(signer, data, digest);
    // The verifier context holds none of the signer's keys; the public blob carries the key.
    EXPECT_EQ(Ck().CheckSign(verifier, digest, data.data(), static_cast<uint32_t>(data.size()),
                             signature.data(), static_cast<uint32_t>(signature.size()), blob.data(),
                             static_cast<uint32_t>(blob.size())),
              0);
    uint32_t alg = 0;
    // The binding's id for the digest, so the direct calls hash with the same algorithm.
    ASSERT_EQ(Ck().OIDtoAlgId(digest, &alg), 0);
    // The provider directly: import, hash, verify; then sign and let the
    // binding verify.
    cryptprov::spi::HCRYPTKEY key = 0;
    ASSERT_TRUE(
        Cp().ImportKey(verifier, blob.data(), static_cast<uint32_t>(blob.size()), 0, 0, &key));
    cryptprov::spi::HCRYPTHASH hash = 0;
    ASSERT_TRUE(Cp().CreateHash(verifier, alg, 0, 0, &hash));
    ASSERT_TRUE(Cp().HashData(verifier, hash, data.data(), static_cast<uint32_t>(data.size()), 0));
    EXPECT_TRUE(Cp().VerifySignature(verifier, hash, signature.data(),
                                     static_cast<uint32_t>(signature.size()), key, nullptr, 0));
    // Destroyed by hand, since no scope object holds these handles here.
    Cp().DestroyHash(verifier, hash);
    Cp().DestroyKey(verifier, key);

    ASSERT_TRUE(Cp().CreateHash(signer, alg, 0, 0, &hash));
    ASSERT_TRUE(Cp().HashData(signer, hash, data.data(), static_cast<uint32_t>(data.size()), 0));
    Bytes direct(512);
    auto length = static_cast<uint32_t>(direct.size());
    // Key spec 2, as Sign uses; the buffer is then cut to what the provider wrote.
    ASSERT_TRUE(Cp().SignHash(signer, hash, 2, nullptr, 0, direct.data(), &length));
    direct.resize(length);
    Cp().DestroyHash(signer, hash);
    EXPECT_EQ(Ck().CheckSign(verifier, digest, data.data(), static_cast<uint32_t>(data.size()),
                             direct.data(), static_cast<uint32_t>(direct.size()), blob.data(),
                             static_cast<uint32_t>(blob.size())),
              0);
  }
}

// One envelope for three recipients opens for each of them and for nobody
// else; a recipient without a key gets length 0.
TEST_F(ABinding, EncryptsOneEnvelopeForSeveralRecipients) {
  const CertkitProv sender = NewKeySet("sender");
  // Three recipients and one outsider, each a key set of its own.
  const CertkitProv recipients[] = {NewKeySet("r1"), NewKeySet("r2"), NewKeySet("r3")};
  const CertkitProv outsider = NewKeySet("outsider");
  Bytes blobs[4];
  for (int i = 0; i < 3; ++i) blobs[i] = PublicBlob(recipients[i], 1);
  // The fourth slot has no blob, so the envelope makes no key for it and its length comes back 0.
  const uint8_t* blob_ptrs[4] = {blobs[0].data(), blobs[1].data(), blobs[2].data(), nullptr};
  const uint32_t blob_lengths[4] = {static_cast<uint32_t>(blobs[0].size()),
                                    static_cast<uint32_t>(blobs[1].size()),
                                    static_cast<uint32_t>(blobs[2].size()), 0};
  // 512-byte key slots; each length is updated to what that recipient's key took.
  Bytes keys[4] = {Bytes(512), Bytes(512), Bytes(512), Bytes(512)};
  uint8_t* key_ptrs[4] = {keys[0].data(), keys[1].data(), keys[2].data(), keys[3].data()};
  uint32_t key_lengths[4] = {512, 512, 512, 512};
  const Bytes plain(777, 0x3D);
  Bytes data = plain;
  // Encrypts `data` in place and fills one recipient key per slot.
  ASSERT_EQ(Ck().Encrypt(sender, kGostCipher, 4, blob_ptrs, blob_lengths, data.data(),
                         static_cast<uint32_t>(data.size()), key_ptrs, key_lengths),
            0);
  EXPECT_NE(data, plain);
  EXPECT_EQ(key_lengths[3], 0u);
  const Bytes sender_blob = PublicBlob(sender, 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Bytes opened = data;
    auto length = static_cast<uint32_t>(opened.size());
    // Each recipient opens the same ciphertext with the sender's public key and its own key slot.
    EXPECT_EQ(Ck().Decrypt(recipients[i], kGostCipher, sender_blob.data(),
                           static_cast<uint32_t>(sender_blob.size()), opened.data(), &length,
                           keys[i].data(), key_lengths[i]),
              0);
    EXPECT_EQ(opened, plain);
  }
  // Another participant's agreement gives another key: the envelope either
  // does not open or opens to something else.
  Bytes stolen = data;
  auto length = static_cast<uint32_t>(stolen.size());
  // The result is ignored: whether the call fails or succeeds, the data must not come out as the
  // plaintext.
  Ck().Decrypt(outsider, kGostCipher, sender_blob.data(), static_cast<uint32_t>(sender_blob.size()),
               stolen.data(), &length, keys[0].data(), key_lengths[0]);
  EXPECT_NE(stolen, plain);
  // A recipient key that cannot be imported fails the call and leaves the
  // data as it was.
  Bytes garbage(blobs[0].size(), 0x11);
  const uint8_t* bad_ptrs[1] = {garbage.data()};
  const uint32_t bad_lengths[1] = {static_cast<uint32_t>(garbage.size())};
  Bytes untouched = plain;
  // Only the first slot is used; key_ptrs is reused for it.
  uint32_t one_length[1] = {512};
  EXPECT_NE(Ck().Encrypt(sender, kGostCipher, 1, bad_ptrs, bad_lengths, untouched.data(),
                         static_cast<uint32_t>(untouched.size()), key_ptrs, one_length),
            0);
  EXPECT_EQ(untouched, plain);
}

TEST_F(ABinding, ChecksMacsByteForByteAndByLength) {
  const CertkitProv sender = NewKeySet("mac-sender");
  const CertkitProv recipient = NewKeySet("mac-recipient");
  const Bytes recipient_blob = PublicBlob(recipient, 1);
  const uint8_t* blobs[1] = {recipient_blob.data()};
  const uint32_t blob_lengths[1] = {static_cast<uint32_t>(recipient_blob.size())};
  Bytes key(512);
  uint8_t* keys[1] = {key.data()};
  uint32_t key_lengths[1] = {512};
  const Bytes data(300, 0x77);
  Bytes mac(64);
  auto mac_length = static_cast<uint32_t>(mac.size());
  // One recipient. The MAC and the recipient's key slot come back.
  ASSERT_EQ(
      Ck().SetImit(sender, kGostCipher, kGostImit, 1, blobs, blob_lengths, data.data(),
                   static_cast<uint32_t>(data.size()), mac.data(), &mac_length, keys, key_lengths),
      0);
  mac.resize(mac_length);
  const Bytes sender_blob = PublicBlob(sender, 1);
  // The recipient checks with the sender's public key and the key slot the sender produced, over
  // data of any length.
  const auto check = [&](const Bytes& checked_data, const Bytes& expected) {
    return Ck().CheckImit(recipient, kGostImit, checked_data.data(), sender_blob.data(),
                          static_cast<uint32_t>(sender_blob.size()),
                          static_cast<uint32_t>(checked_data.size()), expected.data(),
                          static_cast<uint32_t>(expected.size()), key.data(), key_lengths[0]);
  };
  EXPECT_EQ(check(data, mac), 0);
  EXPECT_EQ(check(data, Bytes(mac.begin(), mac.end() - 1)), 314) << "one byte short";
  Bytes changed = data;
  changed[10] ^= 1;
  // A changed data byte fails the same way: 314.
  EXPECT_EQ(check(changed, mac), 314);
}

TEST_F(ABinding, GivesFreshRandomSessionValues) {
  const CertkitProv prov = NewKeySet("random");
  Bytes first(512), second(512);
  auto a = static_cast<uint32_t>(first.size()), b = static_cast<uint32_t>(second.size());
  // Two calls into 512-byte buffers; each length comes back as what was written.
  ASSERT_EQ(Ck().RandomSess(prov, kGostCipher, first.data(), &a), 0);
  ASSERT_EQ(Ck().RandomSess(prov, kGostCipher, second.data(), &b), 0);
  first.resize(a);
  second.resize(b);
  // More than 16 bytes, and two calls must differ.
  EXPECT_GT(a, 16u);
  EXPECT_NE(first, second);
}

// The digest of the own public key is the digest of its blob; the blob is
// written out only into the library's log folder and only with its debug
// log on, never into the caller's current folder.
TEST_F(ABinding, HashesItsPublicKeyWithoutWritingIntoTheCurrentFolder) {
  const CertkitProv prov = NewKeySet("hashed");
  const Bytes blob = PublicBlob(prov, 1);
  Bytes digest(64), expected(64);
  auto length = static_cast<uint32_t>(digest.size());
  // HashPublicKey must equal GetHash over the exported blob of the same pair.
  ASSERT_EQ(Ck().HashPublicKey(prov, 1, kGostHash, digest.data(), &length), 0);
  digest.resize(length);
  auto expected_length = static_cast<uint32_t>(expected.size());
  ASSERT_EQ(Ck().GetHash(prov, kGostHash, 0, blob.data(), static_cast<uint32_t>(blob.size()),
                         expected.data(), &expected_length),
            0);
  expected.resize(expected_length);
  EXPECT_EQ(digest, expected);
  // With the debug log off, the blob is written neither to the current folder nor to the log
  // folder.
  EXPECT_FALSE(std::filesystem::exists(home_ / "pub_blob_1.bin"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "Logs/certkit/pub_blob_1.bin"));
  {
    ::velt::testing::ScopedEnv debug("VELT_CERTKIT_DEBUG_LOG", "1");
    length = 64;
    ASSERT_EQ(Ck().HashPublicKey(prov, 1, kGostHash, digest.data(), &length), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "pub_blob_1.bin"));
  // The file holds exactly the blob and was created with mode 0640.
  const std::string written = ReadFile(home_ / "Logs/certkit/pub_blob_1.bin");
  EXPECT_EQ(Bytes(written.begin(), written.end()), blob);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "Logs/certkit/pub_blob_1.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ABinding, ReadsProviderAndKeyParametersAndContainerNames) {
  const CertkitProv prov = NewKeySet("params");
  char name[256] = {};
  auto length = static_cast<uint32_t>(sizeof name);
  // Parameter 6 returns the container name, which here is the name the key set was made with.
  ASSERT_EQ(Ck().GetProviderParam(prov, 6, reinterpret_cast<uint8_t*>(name), &length), 0);
  EXPECT_STREQ(name, "params");
  Bytes date(32);
  length = static_cast<uint32_t>(date.size());
  ASSERT_EQ(Ck().GetKeyParam(prov, 1, 60, date.data(), &length), 0);
  EXPECT_EQ(length, 16u) << "YYYYMMDDhhmmssZ and its NUL";
  length = static_cast<uint32_t>(date.size());
  EXPECT_EQ(Ck().GetKeyParam(prov, 7, 60, date.data(), &length), static_cast<int>(NTE_NO_KEY))
      << "no such pair (3005): the provider's code";
  char names[4][64] = {};
  uint32_t count = 4;
  // Only the result is checked; count is the capacity in rows.
  EXPECT_EQ(Ck().GetContainersName(prov, &count, names[0], 64), 0);
}

// A pair leaves its context under a password or for a recipient and lands
// in a new key set: the same public key comes out there, and only the right
// password or the recipient's own key opens it.
TEST_F(ABinding, MovesKeyPairsUnderAPasswordAndForARecipient) {
  const CertkitProv owner = OpenedKeySet("owner");
  ASSERT_NE(owner, 0u);
  uint8_t parameter[16];
  uint32_t parameter_length = sizeof parameter;
  uint32_t length = 0;
  // A first call with a null buffer returns the size needed in `length`.
  ASSERT_EQ(Ck().ExportKeyPairWithPassword(owner, 2, "correct horse", parameter, &parameter_length,
                                           nullptr, &length),
            0);
  Bytes wrapped(length);
  ASSERT_EQ(Ck().ExportKeyPairWithPassword(owner, 2, "correct horse", parameter, &parameter_length,
                                           wrapped.data(), &length),
            0);
  // The parameter comes back 16 bytes long, matching the 16 the imports pass.
  EXPECT_EQ(parameter_length, 16u);
  // An empty password: 301.
  EXPECT_EQ(Ck().ExportKeyPairWithPassword(owner, 2, "", parameter, &parameter_length,
                                           wrapped.data(), &length),
            301);

  const CertkitProv wrong = NewKeySet("wrong");
  const Bytes wrong_before = PublicBlob(wrong, 2);
  // A wrong password must fail and leave the target's pair as it was.
  EXPECT_NE(
      Ck().ImportKeyPairWithPassword(wrong, "wrong horse", parameter, 16, wrapped.data(), length),
      0);
  EXPECT_EQ(PublicBlob(wrong, 2), wrong_before) << "nothing imported";
  const CertkitProv restored = NewKeySet("restored");
  ASSERT_EQ(Ck().ImportKeyPairWithPassword(restored, "correct horse", parameter, 16, wrapped.data(),
                                           length),
            0);
  EXPECT_EQ(PublicBlob(restored, 2), PublicBlob(owner, 2));

  // The authority's exchange key is of set 4: its 1,024-bit group carries
  // any 64-byte key, where set 8's own 512-bit modulus refuses a wrap of a
  // value above it.
  const uint32_t set4 = 0xAA33, set8 = 0xAA21;
  // The setting changes only for the authority's key set and is restored before any other set is
  // made.
  ASSERT_EQ(Ck().SetProvParam(51, reinterpret_cast<const uint8_t*>(&set4)), 0);
  const CertkitProv authority = OpenedKeySet("authority");
  ASSERT_EQ(Ck().SetProvParam(51, reinterpret_cast<const uint8_t*>(&set8)), 0);
  const Bytes authority_blob = PublicBlob(authority, 1);
  uint32_t deposit_length = 0;
  // A null buffer first gives the deposit's size.
  ASSERT_EQ(Ck().ExportKeyPairForRecipient(owner, 1, authority_blob.data(),
                                           static_cast<uint32_t>(authority_blob.size()), nullptr,
                                           &deposit_length),
            0);
  Bytes deposit(deposit_length);
  ASSERT_EQ(Ck().ExportKeyPairForRecipient(owner, 1, authority_blob.data(),
                                           static_cast<uint32_t>(authority_blob.size()),
                                           deposit.data(), &deposit_length),
            0);
  const CertkitProv moved = NewKeySet("moved");
  // The authority's own key opens the deposit into a new key set.
  ASSERT_EQ(Ck().ImportKeyPairWithOwnKey(authority, moved, deposit.data(), deposit_length), 0);
  EXPECT_EQ(PublicBlob(moved, 1), PublicBlob(owner, 1));
  EXPECT_EQ(PublicBlob(authority, 1), authority_blob) << "the authority keeps its own pair";
  const CertkitProv outsider = OpenedKeySet("outsider");
  const CertkitProv stolen = NewKeySet("stolen");
  // The result is ignored: whatever the call returns, the pair must not be the owner's.
  Ck().ImportKeyPairWithOwnKey(outsider, stolen, deposit.data(), deposit_length);
  EXPECT_NE(PublicBlob(stolen, 1), PublicBlob(owner, 1));
}

TEST_F(ABinding, SplitsNameTexts) {
  char c[CERTKIT_NAME_PART_FIELD], o[CERTKIT_NAME_PART_FIELD], cn[CERTKIT_NAME_PART_FIELD];
  // The three values come back without their tags, and a space inside a value stays.
  ASSERT_EQ(Ck().DnToStruct("C=KZ; O=Bank; CN=Desk 1", c, o, cn), 0);
  EXPECT_STREQ(c, "KZ");
  EXPECT_STREQ(o, "Bank");
  EXPECT_STREQ(cn, "Desk 1");
  // A null text: 301.
  EXPECT_EQ(Ck().DnToStruct(nullptr, c, o, cn), 301);
}

// Eight threads open, hash, sign, verify and close at once, while one more
// changes a provider-wide setting: every result is right, and the last
// close leaves nothing open.
TEST_F(ABinding, ServesEightThreadsOpeningAndClosingAtOnce) {
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread makes four key sets under names of its own, so no two threads share a container.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        CertkitProv prov = 0;
        Bytes container(8192);
        auto length = static_cast<uint32_t>(container.size());
        const std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
        if (Ck().OpenContext(&prov, name.c_str(), kRegistryLoad, 0, kNewKeySet, container.data(),
                             &length, nullptr) != 0) {
          ++failures;
          continue;
        }
        const Bytes data(100, static_cast<uint8_t>(t));
        Bytes signature(512);
        auto signature_length = static_cast<uint32_t>(signature.size());
        Bytes blob(4096);
        auto blob_length = static_cast<uint32_t>(blob.size());
        // Sign, export and verify within one context; any nonzero result counts as one failure.
        if (Ck().SetSign(prov, kGostHash, 2, data.data(), 100, signature.data(),
                         &signature_length) != 0 ||
            Ck().ExportPublicKey(prov, 2, blob.data(), &blob_length) != 0 ||
            Ck().CheckSign(prov, kGostHash, data.data(), 100, signature.data(), signature_length,
                           blob.data(), blob_length) != 0) {
          ++failures;
        }
        if (Ck().CloseContext(&prov) != 0) ++failures;
      }
    });
  }
  // Keeps setting the same provider-wide value while the workers open and close, so settings race
  // loads and unloads.
  std::thread setter([&] {
    const uint32_t set8 = 0xAA21;
    while (!done) Ck().SetProvParam(51, reinterpret_cast<const uint8_t*>(&set8));
  });
  for (auto& t : threads) t.join();
  // Stopped only after every worker has joined, so the setter runs for the whole test.
  done = true;
  setter.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velt::certkit::testing

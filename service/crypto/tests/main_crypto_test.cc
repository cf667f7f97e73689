/*
 * Tests TMainCrypto: starting on a participant's key folder, the owner name and validity dates,
 * certificate and CRL lookups, and how library error numbers become exceptions and announced
 * states. It also covers failed starts, the permissions of key files, binding of a missing export,
 * reading the state while another thread checks, the library version taken from the file name, and
 * an expired CRL. Each test starts its own main crypto with a fresh log folder and reads that
 * folder's log text.
 */
#include "service/crypto/main_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/home.h"
#include "service/crypto/crypto_time.h"
#include "service/crypto/tests/crypto_test_support.h"

namespace velt {
namespace {

using ::testing::HasSubstr;
using ::velt::crypto_testing::Announced;
using ::velt::crypto_testing::LogIn;
using ::velt::crypto_testing::OptionsFor;
using ::velt::crypto_testing::StartedCrypto;
using ::velt::crypto_testing::World;
using ::velt::testing::CryptoWorld;
using ::velt::testing::TempDir;

// Until the first CertificateCheck, State() reports kFatal and nothing is announced. One check
// announces kReady exactly once.
TEST(MainCryptoTest, StartsOnAKeyFolderAndReadsOwnerAndDates) {
  StartedCrypto a(World(), "CLIENT_A");
  TMainCrypto& crypto = *a.crypto;
  EXPECT_TRUE(crypto.Initialised());
  EXPECT_EQ(crypto.OwnerName(), CryptoWorld::Name("CLIENT_A"));
  // Nothing announced before a check: the service reports fatal until then.
  EXPECT_FALSE(crypto.StateAnnounced());
  EXPECT_EQ(crypto.State(), CryptoState::kFatal);

  crypto.CertificateCheck();
  EXPECT_EQ(crypto.State(), CryptoState::kReady);
  EXPECT_EQ(a.announced.Get(), std::vector<CryptoState>{CryptoState::kReady});
  const TCryptoValidity v = crypto.Validity();
  ASSERT_TRUE(v.own_from && v.own_to && v.ca_from && v.ca_to);
  ASSERT_TRUE(v.crl_this_update && v.crl_next_update);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(*v.own_from, now + std::chrono::minutes(5));
  EXPECT_GT(*v.own_to, now);
  // The shared PKI's CRL must be valid for more than nine days ahead, and its number is 1.
  EXPECT_GT(*v.crl_next_update, now + std::chrono::hours(24 * 9));
  EXPECT_EQ(v.crl_number, 1u);
  EXPECT_TRUE(std::regex_match(crypto.LibraryVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
      << crypto.LibraryVersion();
  // The version comes from the versioned file name and must equal the build's VELT_VERSION_TEXT.
  EXPECT_EQ(crypto.LibraryVersion(), VELT_VERSION_TEXT);

  const std::string log = a.Log();
  EXPECT_THAT(log, HasSubstr("Путь к криптоключу: " + World().KeyFolder("CLIENT_A")));
  EXPECT_THAT(log, HasSubstr("Имя владельца ключей: " + CryptoWorld::Name("CLIENT_A")));
  EXPECT_THAT(log, HasSubstr("Серийный номер ключа: "));
  EXPECT_THAT(log, HasSubstr("Серийный номер сертификата 1 : "));
  // The absence of this log line shows that the container's key and the certificate were found to
  // match.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Сертификат не соответствует ключу")));
}

TEST(MainCryptoTest, LooksUpCertificatesAndCrlsOfOwnerAndPeers) {
  StartedCrypto a(World(), "CLIENT_A");
  TMainCrypto& crypto = *a.crypto;
  crypto.CertificateCheck();
  // veltca's two certificates of a participant carry keys of one algorithm
  // class, so a lookup by name answers the later one of the two.
  for (const std::string who : {"CLIENT_A", "CLIENT_B"}) {
    const CertInfoRecord r =
        crypto.LookupCertificate(CryptoWorld::Name(who), CertificateKind::kSignature);
    // The copy reads at most 2048 bytes of the record body; a longer certificate would not compare
    // equal to its file.
    const std::vector<uint8_t> body(r.body, r.body + std::min<size_t>(r.body_length, 2048));
    EXPECT_TRUE(body == World().Der(who + ".cer") || body == World().Der(who + ".kx.cer")) << who;
    EXPECT_THAT(r.subject, HasSubstr("CN=" + who));
    // The CRL of the participant's issuer, under the issuer's name as the
    // certificate gives it.
    const TCrlLookup crl = crypto.LookupCrl(r.issuer);
    EXPECT_EQ(crl.body, World().Der("root.crl")) << who;
    EXPECT_EQ(crl.record.number, 1u);
    // CheckCrl with true returns the same CRL record that LookupCrl found.
    EXPECT_EQ(crypto.CheckCrl(r.issuer, true).number, 1u);
  }
  // An unknown subject gives an empty record, while an unknown CA name for a CRL throws.
  const CertInfoRecord none =
      crypto.LookupCertificate(CryptoWorld::Name("STRANGER"), CertificateKind::kSignature);
  EXPECT_EQ(none.body_length, 0u);

  EXPECT_THROW(crypto.LookupCrl(CryptoWorld::Name("NO_SUCH_CA")), ECryptoException);

  // A name that does not fit the library's field is refused, not cut.
  EXPECT_THROW(crypto.LookupCertificate(std::string(256, 'N'), CertificateKind::kSignature),
               ECryptoPacketException);
  EXPECT_FALSE(crypto.UsesOwnAlgorithm());
  // Two upper-case hex digits per byte: {0x0A, 0xFF} gives "0AFF".
  EXPECT_EQ(crypto.HexText(std::vector<uint8_t>{0x0A, 0xFF}), "0AFF");
}

// The error classification: which numbers move the state, and which
// exception each raises with and without a named party.
TEST(MainCryptoTest, ClassifiesLibraryNumbers) {
  StartedCrypto a(World(), "CLIENT_A");
  TMainCrypto& crypto = *a.crypto;
  // kAny accepts any class of crypto exception; kSys and kPacket name the derived class expected.
  // The catch order tests the most derived classes first.
  enum Raised { kNone, kAny, kSys, kPacket };
  struct Case {
    int code;
    const char* party;
    bool log;
    Raised raised;
    std::optional<CryptoState> state;  // announced, when any
  };
  // For example, 337 with a named party raises ECryptoSysException and without one
  // ECryptoPacketException. With log true, 328 and 303 raise and announce kLight; with log false
  // they do nothing. 399 raises and announces kFatal even with log false.
  const Case cases[] = {
      {0, "", true, kNone, std::nullopt},
      {338, "", true, kAny, CryptoState::kFatal},
      {399, "x", false, kAny, CryptoState::kFatal},
      {388, "", true, kNone, std::nullopt},
      {337, "C=KZ;O=BANK;CN=B", true, kSys, std::nullopt},
      {337, "", true, kPacket, std::nullopt},
      {328, "", true, kSys, CryptoState::kLight},
      {328, "", false, kNone, std::nullopt},
      {303, "", true, kSys, CryptoState::kLight},  // the owner name is longer than 16
      {303, "", false, kNone, std::nullopt},
      {330, "", true, kPacket, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts with no announcements, so the check below sees only that case's.
    a.announced.states.clear();
    const std::string where = std::to_string(c.code) + (c.log ? " log" : " quiet");
    try {
      crypto.Classify(c.code, c.party, c.log);
      EXPECT_EQ(c.raised, kNone) << where;
    } catch (const ECryptoPacketException& e) {
      EXPECT_TRUE(c.raised == kPacket || c.raised == kAny) << where;
      EXPECT_EQ(e.code(), c.code);
    } catch (const ECryptoSysException& e) {
      EXPECT_TRUE(c.raised == kSys || c.raised == kAny) << where;
    } catch (const ECryptoException& e) {
      EXPECT_EQ(c.raised, kAny) << where;
      EXPECT_THAT(e.what(), HasSubstr("(" + std::to_string(c.code) + ") ")) << where;
    }
    const std::vector<CryptoState> announced = a.announced.Get();
    if (c.state) {
      EXPECT_EQ(announced, std::vector<CryptoState>{*c.state}) << where;
    } else {
      EXPECT_TRUE(announced.empty()) << where;
    }
  }
  // The 338 case left its line in the log, with the number in parentheses.
  EXPECT_THAT(a.Log(), HasSubstr("Ошибка: (338) "));
}

// Each case damages a fresh copy of CLIENT_A's key folder: the container is removed, replaced by
// garbage, or joined by a second one. The start must throw, and the log must still show an error
// and the library unload.
TEST(MainCryptoTest, AStartWithoutAUsableKeyFailsLoggedAndFatal) {
  struct Case {
    const char* what;
    std::function<void(const std::string& keys)> damage;
  };
  const Case cases[] = {
      {"no container",
       [](const std::string& keys) { std::filesystem::remove(keys + "YVS94425.bin"); }},
      {"corrupt container",
       [](const std::string& keys) {
         WriteFileAtomically(keys + "YVS94425.bin", "garbage", 0600);
       }},
      {"two containers",
       [](const std::string& keys) {
         std::filesystem::copy_file(keys + "YVS94425.bin", keys + "second.bin");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The folder text ends in "/" because the damage functions append file names to it.
    const std::string keys = dir / "keys/";
    World().MakeKeyFolder("CLIENT_A", keys);
    c.damage(keys);
    TempDir logs;
    Announced announced;
    EXPECT_ANY_THROW(
        TMainCrypto(OptionsFor(keys, logs.path(), &announced, World().ContainerName("CLIENT_A"))))
        << c.what;
    EXPECT_THAT(LogIn(logs.path()), HasSubstr("Ошибка: ")) << c.what;
    EXPECT_THAT(LogIn(logs.path()), HasSubstr("Выгрузка крипто-библиотеки")) << c.what;
  }
}

// The key folder must be 0700 and its container 0600.
TEST(MainCryptoTest, KeyFoldersAndContainersArePrivate) {
  struct stat folder {
  }, container{};
  ASSERT_EQ(::stat(World().KeyFolder("CLIENT_A").c_str(), &folder), 0);
  ASSERT_EQ(::stat((World().KeyFolder("CLIENT_A") + "YVS94425.bin").c_str(), &container), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(container.st_mode & 0777, 0600u);
}

TEST(MainCryptoTest, AMissingExportFailsOnlyWhatNeedsIt) {
  StartedCrypto a(World(), "CLIENT_A");
  try {
    // Binding an unknown export throws kErrProcedureNotFound and names the export. The certificate
    // check afterwards shows that only that bind failed.
    a.crypto->library().Bind<void()>("NoSuchExport");
    FAIL() << "a missing export was bound";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrProcedureNotFound);
    EXPECT_THAT(e.what(), HasSubstr("NoSuchExport"));
  }
  a.crypto->CertificateCheck();
  EXPECT_TRUE(a.crypto->Ready());
}

// The main thread reads the kept state while the session thread runs the
// certificate check: every read sees a whole state (run under
// ThreadSanitizer to see the lock at work).
TEST(MainCryptoTest, KeptStateIsReadWhileAnotherThreadChecks) {
  StartedCrypto a(World(), "CLIENT_A");
  std::atomic<bool> done{false};
  // Twenty checks run on another thread while this thread reads the owner, validity and state. The
  // owner never changes, and own_from stays before own_to whenever both are set.
  std::thread checker([&] {
    for (int i = 0; i < 20; ++i) a.crypto->CertificateCheck();
    done = true;
  });
  int reads = 0;
  while (!done) {
    const std::string owner = a.crypto->OwnerName();
    ASSERT_EQ(owner, CryptoWorld::Name("CLIENT_A"));
    const TCryptoValidity v = a.crypto->Validity();
    if (v.own_from && v.own_to) {
      ASSERT_LT(*v.own_from, *v.own_to);
    }
    (void)a.crypto->State();
    ++reads;
  }
  checker.join();
  EXPECT_GT(reads, 0);
  // After the last check the state is kReady again.
  EXPECT_EQ(a.crypto->State(), CryptoState::kReady);
}

TEST(MainCryptoTest, AnUnversionedLibraryHasNoVersion) {
  TempDir dir;
  const std::string copy = dir / "libtrustcli.so";
  // copy_file writes the library's content under the bare name, with no version suffix.
  // VersionOfFile therefore finds no "libtrustcli.so." prefix and answers "не определено".
  std::filesystem::copy_file(ExecutableDirectory() + "libtrustcli.so", copy);
  TTrustcliLibrary library(copy);
  EXPECT_EQ(library.version(), "не определено");
}

// With an expired CRL, the check throws ECryptoSysException and the state becomes kLight, not
// kFatal.
TEST(MainCryptoTest, AnExpiredCrlMakesTheStateLight) {
  CryptoWorld::Options o;
  o.participants = {"CLIENT_A", "CLIENT_B"};
  o.expired_crl = true;
  o.distinct_containers = true;
  const CryptoWorld world(o);
  StartedCrypto a(world, "CLIENT_A");
  EXPECT_THROW(a.crypto->CertificateCheck(), ECryptoSysException);
  EXPECT_EQ(a.crypto->State(), CryptoState::kLight);
}

}  // namespace
}  // namespace velt

// Eight threads on one context and on eight contexts: every thread signs,
// verifies, encrypts and decrypts with objects of its own, and creates and
// destroys handles while the others do the same. Clean under the sanitizers
// of the build (AddressSanitizer, UndefinedBehaviorSanitizer; ThreadSanitizer
// when built with it).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cryptprov/frame/tests/provider_library.h"

namespace velt::cryptprov::testing {
namespace {

using spi::HCRYPTKEY;
using spi::HCRYPTPROV;

constexpr int kThreads = 8;
constexpr int kRounds = 6;

// One thread's work; counts what went wrong.
void Work(HCRYPTPROV prov, int id, std::atomic<int>& failures) {
  HCRYPTKEY sig = 0;
  if (!Cp().GetUserKey(prov, spi::AT_SIGNATURE, &sig)) ++failures;
  for (int round = 0; round < kRounds; ++round) {
    const std::string message = "thread " + std::to_string(id) + " round " + std::to_string(round);
    const auto hash = HashOf(prov, spi::CALG_TGR3411, message);
    const auto signature = Sign(prov, hash, spi::AT_SIGNATURE);
    const auto check = HashOf(prov, spi::CALG_TGR3411, message);
    if (signature.empty() ||
        !Cp().VerifySignature(prov, check, signature.data(),
                              static_cast<spi::DWORD>(signature.size()), sig, nullptr, 0))
      ++failures;
    Cp().DestroyHash(prov, hash);
    Cp().DestroyHash(prov, check);

    HCRYPTKEY session = 0;
    if (!Cp().GenKey(prov, round % 2 ? spi::CALG_CRKARST : spi::CALG_TG28147, 0, &session)) {
      ++failures;
      continue;
    }
    std::vector<uint8_t> data(message.begin(), message.end());
    auto length = static_cast<spi::DWORD>(data.size());
    if (!Cp().Encrypt(prov, session, 0, 1, 0, data.data(), &length, length) ||
        !Cp().Decrypt(prov, session, 0, 1, 0, data.data(), &length) ||
        std::string(data.begin(), data.end()) != message)
      ++failures;
    if (!Cp().DestroyKey(prov, session)) ++failures;
  }
}

TEST(EightThreads, ShareOneContext) {
  const NewKeySet keys = CreateKeySet("shared");
  ASSERT_NE(keys.prov, 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(Work, keys.prov, i, std::ref(failures));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Cp().ReleaseContext(keys.prov, 0));
}

TEST(EightThreads, UseContextsOfTheirOwn) {
  const NewKeySet keys = CreateKeySet("own");
  ASSERT_NE(keys.prov, 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Opened opened = OpenKeySet("own", keys.container);
      if (opened.error != 0) {
        ++failures;
        return;
      }
      Work(opened.prov, i, failures);
      if (!Cp().ReleaseContext(opened.prov, 0)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Cp().ReleaseContext(keys.prov, 0);
}

TEST(EightThreads, SeeTheirOwnLastError) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      HCRYPTPROV prov = 0;
      // Even threads fail one way, odd threads another.
      const uint32_t flags = i % 2 ? 0x1234u : spi::CRYPT_SILENT;
      const uint32_t expected = i % 2 ? 0x80090009u : 0x80090022u;
      for (int round = 0; round < 50; ++round) {
        if (Cp().AcquireContextQRT(&prov, "x", flags, nullptr, nullptr) ||
            Cp().LastError() != expected)
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velt::cryptprov::testing

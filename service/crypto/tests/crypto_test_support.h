// What the crypto layer's tests share: one PKI for the whole program and a
// main crypto started on a participant's key folder, with the states it
// announced.
#ifndef VELT_SERVICE_CRYPTO_TESTS_CRYPTO_TEST_SUPPORT_H_
#define VELT_SERVICE_CRYPTO_TESTS_CRYPTO_TEST_SUPPORT_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/crypto/main_crypto.h"
#include "testing/crypto_world.h"
#include "testing/temp_dir.h"

namespace velt::crypto_testing {

// The PKI of the program (made on first use); its containers have names of
// their own, as the tests load several participants into one process.
inline const ::velt::testing::CryptoWorld& World() {
  static const auto* world = [] {
    ::velt::testing::CryptoWorld::Options o;
    o.distinct_containers = true;
    return new ::velt::testing::CryptoWorld(o);
  }();
  return *world;
}

// States announced, in order.
struct Announced {
  std::mutex mu;
  std::vector<CryptoState> states;
  std::vector<CryptoState> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return states;
  }
};

// Every crypto log line written into `folder`.
inline std::string LogIn(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) all += ReadFile(entry.path().string());
  }
  return all;
}

inline TMainCrypto::Options OptionsFor(const std::string& keys, const std::string& logs,
                                       Announced* announced, const std::string& container) {
  TMainCrypto::Options o;
  o.keys_path = keys;
  o.container_name = container;
  o.log_directory = logs + "/";
  o.announce = [announced](CryptoState s) {
    std::lock_guard<std::mutex> lock(announced->mu);
    announced->states.push_back(s);
  };
  return o;
}

// A started main crypto of participant `who` of `world`, its log folder and
// its announcements.
struct StartedCrypto {
  StartedCrypto(const ::velt::testing::CryptoWorld& world, const std::string& who)
      : crypto(std::make_unique<TMainCrypto>(
            OptionsFor(world.KeyFolder(who), logs.path(), &announced, world.ContainerName(who)))) {}
  std::string Log() const { return LogIn(logs.path()); }
  ::velt::testing::TempDir logs;
  Announced announced;
  std::unique_ptr<TMainCrypto> crypto;
};

}  // namespace velt::crypto_testing

#endif  // VELT_SERVICE_CRYPTO_TESTS_CRYPTO_TEST_SUPPORT_H_

// A test PKI made by veltca in a temporary folder: a root CA
// "C=KZ;O=BANK;CN=ROOT", participants "C=KZ;O=BANK;CN=<who>" each with a
// signature and an encryption certificate (numbered by their key digest,
// as the store finds an owner's), the root's CRL, and a key folder per
// participant (`veltca key-folder`: its container, the root in ROOT, its
// own certificates in MY, the CRL in CA and LOCAL, every other
// participant's certificates in LOCAL).
//
// Construction runs veltca several times (a few seconds under the
// sanitizers): make one world per test suite where the cases allow it.
#ifndef VELT_TESTING_CRYPTO_WORLD_H_
#define VELT_TESTING_CRYPTO_WORLD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velt::testing {

class CryptoWorld {
 public:
  struct Options {
    std::vector<std::string> participants = {"CLIENT_A", "CLIENT_B", "NODE"};
    // Participants whose two certificates the CRL revokes.
    std::vector<std::string> revoked;
    // A CRL whose next update has passed.
    bool expired_crl = false;
    // Containers named after their participants instead of the service's
    // one name: the provider keeps a process's containers by name, so a
    // test that loads two participants' keys into one process needs this
    // (and passes ContainerName(who) to the main crypto).
    bool distinct_containers = false;
  };
  CryptoWorld() : CryptoWorld(Options{}) {}
  explicit CryptoWorld(Options options);

  static std::string Name(const std::string& who) { return "C=KZ;O=BANK;CN=" + who; }
  // The key folder of `who`, with a trailing "/".
  std::string KeyFolder(const std::string& who) const { return At("keys-" + who) + "/"; }
  // The name the container of `who` was made under.
  // (A PrintableString: no "_".)
  std::string ContainerName(const std::string& who) const {
    if (!options_.distinct_containers) return "YVS94425";
    std::string name = "K-" + who;
    for (char& c : name) c = c == '_' ? '-' : c;
    return name;
  }
  std::string At(const std::string& file) const { return dir_.path() + "/" + file; }
  std::vector<uint8_t> Der(const std::string& file) const;

  // Runs veltca; its exit status (its output in veltca.out).
  int Veltca(const std::vector<std::string>& args) const;
  // Another key folder for `who` at `folder` (peers: every other
  // participant), e.g. to take a copy a test then damages.
  void MakeKeyFolder(const std::string& who, const std::string& folder) const;

 private:
  Options options_;
  TempDir dir_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_CRYPTO_WORLD_H_

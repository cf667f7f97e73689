#include "testing/crypto_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/files.h"
#include "platform/time_text.h"
#include "testing/child_process.h"

namespace velt::testing {

CryptoWorld::CryptoWorld(Options options) : options_(std::move(options)) {
  auto must = [this](const std::vector<std::string>& args) {
    if (Veltca(args) != 0) {
      throw std::runtime_error("veltca " + args[0] + " failed: " + ReadFile(At("veltca.out")));
    }
  };
  must({"new-ca", "--subject", Name("ROOT"), "--serial", "1", "--key-out", At("root.key"),
        "--cert-out", At("root.cer"), "--key-set", "11", "--days", "3650"});
  uint64_t serial = 100;
  for (const std::string& who : options_.participants) {
    must({"new-participant", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--subject",
          Name(who), "--serial", std::to_string(serial++), "--key-out", At(who + ".key"),
          "--cert-out", At(who + ".cer"), "--key-set", "11", "--key-serial", "--container",
          ContainerName(who)});
    must({"issue", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--key",
          At(who + ".key"), "--subject", Name(who), "--serial", std::to_string(serial++),
          "--key-serial", "--exchange", "--cert-out", At(who + ".kx.cer")});
  }
  std::vector<std::string> crl = {"crl",       "--ca-key",     At("root.key"),
                                  "--ca-cert", At("root.cer"), "--number",
                                  "1",         "--out",        At("root.crl")};
  if (options_.expired_crl) {
    const auto now = std::chrono::system_clock::now();
    crl.insert(crl.end(), {"--this-update", UtcTimeText(now - std::chrono::hours(72)),
                           "--next-update", UtcTimeText(now - std::chrono::hours(24))});
  } else {
    crl.insert(crl.end(), {"--days", "10"});
  }
  for (const std::string& who : options_.revoked) {
    crl.insert(crl.end(),
               {"--revoke-cert", At(who + ".cer"), "--revoke-cert", At(who + ".kx.cer")});
  }
  must(crl);
  for (const std::string& who : options_.participants) MakeKeyFolder(who, At("keys-" + who));
}

void CryptoWorld::MakeKeyFolder(const std::string& who, const std::string& folder) const {
  std::vector<std::string> args = {"key-folder",        "--out",  folder,           "--key",
                                   At(who + ".key"),    "--cert", At(who + ".cer"), "--cert",
                                   At(who + ".kx.cer"), "--root", At("root.cer"),   "--crl",
                                   At("root.crl")};
  for (const std::string& other : options_.participants) {
    if (other == who) continue;
    // The encryption certificate first: a lookup by name takes the first
    // certificate of the key class it asks for.
    args.insert(args.end(), {"--peer", At(other + ".kx.cer"), "--peer", At(other + ".cer")});
  }
  if (Veltca(args) != 0) {
    throw std::runtime_error("veltca key-folder failed: " + ReadFile(At("veltca.out")));
  }
}

std::vector<uint8_t> CryptoWorld::Der(const std::string& file) const {
  const std::string s = ReadFile(At(file));
  return std::vector<uint8_t>(s.begin(), s.end());
}

int CryptoWorld::Veltca(const std::vector<std::string>& args) const {
  ChildProcess p(VELTCA_PATH, args, {{"VELT_HOME", dir_.path()}}, At("veltca.out"));
  return p.ExitCode(std::chrono::seconds(120));
}

}  // namespace velt::testing

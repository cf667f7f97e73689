// A store writer for the crash test: adds the certificates and CRLs of a
// folder (files "NNN.cer" and "NNN.crl", in number order from a given one)
// to an in-process store through libcertkit.so's exports, printing
// "done N" after each call has returned. The test kills it with SIGKILL at
// random moments.
//
//   store_crash_writer <directory> <base> <ops folder> <first> <count>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "certkit/store/tests/store_library.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  using velt::certkit::testing::Api;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s directory base ops first count\n", argv[0]);
    return 2;
  }
  const std::string ops = argv[3];
  const int first = std::atoi(argv[4]);
  const int count = std::atoi(argv[5]);
  CertkitStore store = nullptr;
  if (Api().CrtOpenStore(3, 0, 0, 0, 0, &store) != 0 ||
      Api().CrtSetStoreProperty(store, 0, argv[1], argv[2], nullptr, nullptr) != 0) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  for (int i = first; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    const std::string base = ops + "/" + name;
    int r = 0;
    if (const auto cer = velt::ReadFileIfExists(base + ".cer")) {
      r = Api().AddCertificate(store, reinterpret_cast<const uint8_t*>(cer->data()),
                               static_cast<uint32_t>(cer->size()));
      // Added before the kill that ended the previous run.
      if (r == 389) r = 0;
    } else {
      const std::string crl = velt::ReadFile(base + ".crl");
      const std::string issuer = velt::ReadFile(base + ".issuer");
      r = Api().AddCRL(store, issuer.c_str(), reinterpret_cast<const uint8_t*>(crl.data()),
                       static_cast<uint32_t>(crl.size()));
    }
    if (r != 0) {
      std::fprintf(stderr, "operation %d failed with %d\n", i, r);
      return 1;
    }
    std::printf("done %d\n", i);
    std::fflush(stdout);
  }
  Api().CrtCloseStore(&store);
  return 0;
}

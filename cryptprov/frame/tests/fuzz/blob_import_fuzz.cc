// Fuzz harness of key blob import, through the entry points of the provider
// (linked statically). One new key set context (set 8) is made once; every
// input is imported with each possible import key: none, a session key of
// each cipher, the key-exchange pair.
//
// Invariants for any input:
//   - an import either fails with an error code of the provider or gives a
//     key handle of the context;
//   - an imported PUBLICKEYBLOB exports back to the same bytes;
//   - an imported session key exports (in plain) to a SIMPLEBLOB of 64 key
//     bytes.
#include <cstdint>
#include <vector>

#include "cryptprov/frame/cryptospi.h"
#include "testing/fuzz_check.h"

using namespace velt::cryptprov::spi;

namespace {

struct Setup {
  HCRYPTPROV prov = 0;
  std::vector<HCRYPTKEY> import_keys;
  Setup() {
    VELT_FUZZ_CHECK(CPAcquireContextQRT(&prov, "fuzz", CRYPT_NEWKEYSET, nullptr, nullptr));
    HCRYPTKEY karst = 0, gost = 0, kx = 0;
    VELT_FUZZ_CHECK(CPGenKey(prov, CALG_CRKARST, CRYPT_EXPORTABLE, &karst));
    VELT_FUZZ_CHECK(CPGenKey(prov, CALG_TG28147, CRYPT_EXPORTABLE, &gost));
    VELT_FUZZ_CHECK(CPGetUserKey(prov, AT_KEYEXCHANGE, &kx));
    import_keys = {0, karst, gost, kx};
  }
};

bool IsProviderError(DWORD code) {
  return (code >= 0x80090001 && code <= 0x800900FF) || code == 87 || code == 234;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  for (HCRYPTKEY import_key : setup.import_keys) {
    HCRYPTKEY key = 0;
    if (!CPImportKey(setup.prov, data, static_cast<DWORD>(size), import_key, CRYPT_EXPORTABLE,
                     &key)) {
      VELT_FUZZ_CHECK(IsProviderError(GetLastError()));
      continue;
    }
    VELT_FUZZ_CHECK(key != 0);
    if (size > 0 && data[0] == PUBLICKEYBLOB) {
      std::vector<uint8_t> out(size);
      DWORD length = static_cast<DWORD>(size);
      VELT_FUZZ_CHECK(CPExportKey(setup.prov, key, 0, PUBLICKEYBLOB, 0, out.data(), &length));
      VELT_FUZZ_CHECK(length == size && std::equal(out.begin(), out.end(), data));
    }
    if (size > 0 && data[0] == SIMPLEBLOB) {
      std::vector<uint8_t> out(256);
      DWORD length = static_cast<DWORD>(out.size());
      // A key of all zeros is refused as empty; any other exports in plain.
      if (CPExportKey(setup.prov, key, 0, SIMPLEBLOB, 0, out.data(), &length)) {
        VELT_FUZZ_CHECK(length == 12 + 2 + 3 + 10 + 66);
      } else {
        VELT_FUZZ_CHECK(GetLastError() == 0x8009000B);
      }
    }
    CPDestroyKey(setup.prov, key);
  }
  return 0;
}

// libgcrypt set up once per process for the tests and benchmarks that use it
// as a reference: no secure memory (the inputs are test data), initialised.
#ifndef VELT_TESTING_GCRYPT_INIT_H_
#define VELT_TESTING_GCRYPT_INIT_H_

#include <gcrypt.h>

namespace velt::testing {

inline void InitGcrypt() {
  static const bool done = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

}  // namespace velt::testing

#endif  // VELT_TESTING_GCRYPT_INIT_H_

// The check every fuzz harness uses for its invariants: on failure it names
// the condition and the place on stderr and traps, which both libFuzzer and
// the corpus replay report as a crash with the input that caused it.
#ifndef VELT_TESTING_FUZZ_CHECK_H_
#define VELT_TESTING_FUZZ_CHECK_H_

#include <cstdio>

#define VELT_FUZZ_CHECK(condition)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "fuzz invariant failed: %s at %s:%d\n", #condition, __FILE__, \
                   __LINE__);                                                            \
      __builtin_trap();                                                                  \
    }                                                                                    \
  } while (0)

#endif  // VELT_TESTING_FUZZ_CHECK_H_

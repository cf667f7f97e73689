// The provider's random generator.
//
// A 32-byte state is seeded once by hashing gathered entropy (the system
// generator getrandom(2), process and thread identifiers, process times,
// memory figures, a monotonic tick and the free space of the root file
// system). Every request - also an empty one, which entry points make to stir
// the state - hashes a fresh 28-byte entropy record and the buffer's current
// bytes with GOST R 34.11-94 (provider table) started from the state; a value
// whose 64 half-bytes fail the quality check is rejected and the step repeated
// with a fresh record. (The record's clocks are read for every record, its
// slower counters at most once a millisecond: see FreshRecord.) The first 12
// bytes of the accepted value start the key-update bit generator of the
// provider's own cipher; each output byte is the old buffer byte XOR a
// generator byte XOR a byte of the system generator (when it works), and
// every state byte is then XORed with a further generator byte.
//
// Thread-safe: requests are serialised by an internal mutex. The state is
// zeroed when the object is destroyed or cleared, and the process-wide
// generator's when the process exits.
#ifndef VELT_CRYPTPROV_ALGORITHMS_RANDOM_GENERATOR_H_
#define VELT_CRYPTPROV_ALGORITHMS_RANDOM_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {

// Quality check of a hash value: counting how often each half-byte value
// 0..15 occurs among its 64 half-bytes, the squared counts sum to at most 340.
bool PassesRandomQualityCheck(std::span<const uint8_t, 32> value);

class RandomGenerator {
 public:
  static constexpr size_t kStateSize = 32;
  static constexpr size_t kRecordSize = 28;

  // Where entropy comes from; replaced by tests to make runs reproducible.
  struct Sources {
    // Entropy hashed into the initial state, appended to `out`: a zeroing
    // buffer, so that no copy of the seed survives in freed memory even when
    // it has to grow.
    std::function<void(SecureBytes& out)> seed;
    // A fresh record for each attempt of a request.
    std::function<void(std::span<uint8_t, kRecordSize> out)> record;
    // Fills `out` from the system generator; false when it is unavailable,
    // in which case its bytes are left out of the output.
    std::function<bool(std::span<uint8_t> out)> system;
  };

  // The Linux sources described above.
  static Sources SystemSources();

  explicit RandomGenerator(Sources sources = SystemSources());
  ~RandomGenerator();
  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  // Replaces out's bytes with random bytes (they are also hashed in first).
  void Generate(std::span<uint8_t> out);
  // Runs a request without output: stirs the state with fresh entropy.
  void Stir() { Generate({}); }

  // For tests: a copy of the state and the number of rejected values.
  void StateForTesting(std::span<uint8_t, kStateSize> out);
  uint64_t rejected_for_testing();

  // Zeroes the state; the next request seeds it again from the sources.
  void Clear();

  // The process-wide generator of the provider, created on first use. It is
  // never destroyed, so a late caller (another static destructor, a thread
  // still running at exit) finds it usable; its state is zeroed at exit.
  static RandomGenerator& Instance();

 private:
  void SeedLocked();

  std::mutex mu_;
  Sources sources_;
  uint8_t state_[kStateSize];  // Guarded by mu_.
  bool seeded_ = false;        // Guarded by mu_.
  uint64_t rejected_ = 0;      // Guarded by mu_.
  GostR341194 hash_;           // Guarded by mu_; cleared after every request.
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_RANDOM_GENERATOR_H_

// The small internal interface the provider frame drives its algorithms
// through: a hash or imitation (MAC) function fed in pieces, and a
// byte-granular stream cipher fed in pieces.
//
// Objects are not thread-safe; each belongs to one key or hash object of the
// frame. Every implementation zeroes its secret state in Clear() and in its
// destructor.
#ifndef VELT_CRYPTPROV_ALGORITHMS_ALGORITHM_H_
#define VELT_CRYPTPROV_ALGORITHMS_ALGORITHM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace velt::cryptprov {

class HashFunction {
 public:
  virtual ~HashFunction() = default;

  // Length of the full value in bytes.
  virtual size_t size() const = 0;
  // Feeds data; may be called any number of times before Final.
  virtual void Update(std::span<const uint8_t> data) = 0;
  // Writes the value into out[0 .. min(out.size(), size())) and returns the
  // object to its initial state (same key, no data).
  virtual void Final(std::span<uint8_t> out) = 0;
  // Drops any data fed so far.
  virtual void Reset() = 0;
};

// The code of a refused length (NTE_BAD_LEN of the CryptoSPI convention,
// which the provider frame reports as it is).
inline constexpr int64_t kBadLength = 0x80090004;

// Throws velt::Error(kBadLength) unless out takes exactly in's bytes.
inline void CheckSameLength(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() != in.size()) {
    throw Error(kBadLength, "cipher output of " + std::to_string(out.size()) +
                                " bytes for an input of " + std::to_string(in.size()));
  }
}

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;

  // Encrypts or decrypts in.size() bytes into out (same size; in and out may
  // be the same buffer). Pieces of any length continue one another: any split
  // of a message gives the output of the whole. An out of another size than
  // in throws velt::Error with kBadLength and leaves the state untouched.
  virtual void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  virtual void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // Returns to the start of a message under the same key and vector (what a
  // call with the Final flag does after its data).
  virtual void Reset() = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_ALGORITHM_H_

// The provider's multi-precision number form and the plain arithmetic on it.
//
// A number is a run of 32-bit words, least significant word first. The
// provider's buffers are 49 words long (kMaxWords, 1,568 bits) with the words
// above the number zero; the functions here take spans of any length and read
// a span as the number its words spell (high zero words are harmless). Outputs
// are written in full: every word of an output span is set.
//
// Results are reported with small codes shared by the number engines:
// 0 success, 1 no inverse (also division by zero), 2 too long (above 49 words,
// or an operand that does not fit), 3 zero length, 5 missing buffer.
//
// These are plain, variable-time routines for public values and for the
// rare operations on secrets that have no fast path (gcd, inverse modulo an
// even number). Exponentiation lives in montgomery.h. Stateless and
// thread-safe.
#ifndef VELT_CRYPTPROV_NUMBERS_BIG_NUMBER_H_
#define VELT_CRYPTPROV_NUMBERS_BIG_NUMBER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velt::cryptprov {

inline constexpr size_t kMaxWords = 49;
// Room for a product of two full numbers.
inline constexpr size_t kMaxProductWords = 2 * kMaxWords;

enum NumberCode : int {
  kNumberOk = 0,
  kNumberNoInverse = 1,
  kNumberTooLong = 2,
  kNumberZeroLength = 3,
  kNumberMissingBuffer = 5,
};

// One number buffer of the provider's fixed size.
using BigNumber = std::array<uint32_t, kMaxWords>;

// A number buffer that overwrites itself with zeros when it goes out of
// scope, also by an exception: for private keys, per-signature secrets and
// values derived from them.
struct SecretNumber : BigNumber {
  SecretNumber() : BigNumber{} {}
  SecretNumber(const SecretNumber&) = delete;
  SecretNumber& operator=(const SecretNumber&) = delete;
  ~SecretNumber();
};

// Converters between words and byte strings. The word count is words.size():
// a null words (or bytes) pointer gives 5, a count of 0 gives 3, above 49
// gives 2.
//
// Bytes to words: the string is zero-extended to the word count; a string
// longer than the words can hold gives 2.
int BytesToWordsLE(std::span<const uint8_t> bytes, std::span<uint32_t> words);
int BytesToWordsBE(std::span<const uint8_t> bytes, std::span<uint32_t> words);
// Words to bytes: writes exactly bytes.size() bytes; bytes beyond the number
// are zeros (at the end for LE, at the front for BE), and a string shorter than
// the number keeps its least significant bytes.
int WordsToBytesLE(std::span<const uint32_t> words, std::span<uint8_t> bytes);
int WordsToBytesBE(std::span<const uint32_t> words, std::span<uint8_t> bytes);

// Count of words up to the most significant non-zero one (0 for zero).
size_t SignificantWords(std::span<const uint32_t> a);
// Position of the highest set bit plus one (0 for zero).
size_t BitLength(std::span<const uint32_t> a);
bool IsZero(std::span<const uint32_t> a);
bool IsOne(std::span<const uint32_t> a);
// -1, 0 or 1 as a < b, a == b, a > b; the spans may differ in length.
int Compare(std::span<const uint32_t> a, std::span<const uint32_t> b);
// r = 0, r = a (zero-extended; a's words above r.size() must be zero).
void SetZero(std::span<uint32_t> r);
void Copy(std::span<const uint32_t> a, std::span<uint32_t> r);

// r = a + b and r = a - b over r.size() words; the carry (or borrow) out of
// the top word is returned. r may alias a or b.
// REQUIRES: a.size() <= r.size() and b.size() <= r.size().
uint32_t Add(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r);
uint32_t Sub(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r);
// r = a * b. Returns 2 when the product does not fit in r.
// r must not alias a or b.
int Multiply(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r);
// r = a << bits and r = a >> bits over r.size() words (bits shifted out of r
// are lost). r may alias a when r.size() == a.size().
void ShiftLeft(std::span<const uint32_t> a, size_t bits, std::span<uint32_t> r);
void ShiftRight(std::span<const uint32_t> a, size_t bits, std::span<uint32_t> r);

// Long division of a (at most kMaxProductWords + 4 significant words) by m:
// quotient into q (may be empty when not wanted) and remainder into r.
// Returns 1 for m = 0, 2 when a result does not fit its span or a is too long.
int DivMod(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> q,
           std::span<uint32_t> r);
// r = a mod m (the remainder of DivMod).
int Remainder(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> r);
// r = gcd(a, b) by Euclid's algorithm; gcd(0, 0) = 0.
int Gcd(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r);
// r = a^(-1) mod m by the extended Euclidean algorithm. Returns 1 when none
// exists (a = 0 mod m, gcd(a, m) != 1, or m <= 1).
// REQUIRES: r.size() >= SignificantWords(m).
int ModInverse(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> r);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_BIG_NUMBER_H_

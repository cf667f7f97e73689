#include "cryptprov/numbers/big_number.h"

#include <algorithm>
#include <bit>

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

// Long division works on the dividend shifted into one extra word.
constexpr size_t kMaxDividendWords = kMaxProductWords + 4;

int CheckConverterArgs(bool bytes_missing, std::span<const uint32_t> words) {
  if (words.data() == nullptr || bytes_missing) return kNumberMissingBuffer;
  if (words.empty()) return kNumberZeroLength;
  if (words.size() > kMaxWords) return kNumberTooLong;
  return kNumberOk;
}

// Wipes a stack buffer that may have held a secret when it goes out of scope.
template <size_t N>
struct ScratchWords {
  std::array<uint32_t, N> w{};
  ~ScratchWords() { SecureWipe(w.data(), sizeof(w)); }
  std::span<uint32_t> span(size_t n) { return std::span<uint32_t>(w.data(), n); }
};

}  // namespace

SecretNumber::~SecretNumber() { SecureWipe(data(), size() * sizeof(uint32_t)); }

int BytesToWordsLE(std::span<const uint8_t> bytes, std::span<uint32_t> words) {
  // An empty string may come without a buffer: it reads as zero.
  if (int code = CheckConverterArgs(bytes.data() == nullptr && !bytes.empty(), words)) {
    return code;
  }
  if (bytes.size() > words.size() * 4) return kNumberTooLong;
  SetZero(words);
  for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
  return kNumberOk;
}

int BytesToWordsBE(std::span<const uint8_t> bytes, std::span<uint32_t> words) {
  if (int code = CheckConverterArgs(bytes.data() == nullptr && !bytes.empty(), words)) {
    return code;
  }
  if (bytes.size() > words.size() * 4) return kNumberTooLong;
  SetZero(words);
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) words[i / 4] |= uint32_t{bytes[n - 1 - i]} << (8 * (i % 4));
  return kNumberOk;
}

int WordsToBytesLE(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
  if (int code = CheckConverterArgs(bytes.data() == nullptr, words)) {
    return code;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = i / 4 < words.size() ? static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4))) : 0;
  }
  return kNumberOk;
}

int WordsToBytesBE(std::span<const uint32_t> words, std::span<uint8_t> bytes) {
  if (int code = CheckConverterArgs(bytes.data() == nullptr, words)) {
    return code;
  }
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    bytes[n - 1 - i] =
        i / 4 < words.size() ? static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4))) : 0;
  }
  return kNumberOk;
}

size_t SignificantWords(std::span<const uint32_t> a) {
  size_t n = a.size();
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

size_t BitLength(std::span<const uint32_t> a) {
  const size_t n = SignificantWords(a);
  if (n == 0) return 0;
  return 32 * n - static_cast<size_t>(std::countl_zero(a[n - 1]));
}

bool IsZero(std::span<const uint32_t> a) { return SignificantWords(a) == 0; }

bool IsOne(std::span<const uint32_t> a) { return SignificantWords(a) == 1 && a[0] == 1; }

int Compare(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  const size_t na = SignificantWords(a);
  const size_t nb = SignificantWords(b);
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void SetZero(std::span<uint32_t> r) { std::fill(r.begin(), r.end(), 0u); }

void Copy(std::span<const uint32_t> a, std::span<uint32_t> r) {
  const size_t n = std::min(a.size(), r.size());
  // memmove semantics: a and r may overlap when shrinking or extending in place.
  std::copy_n(a.begin(), n, r.begin());
  std::fill(r.begin() + static_cast<ptrdiff_t>(n), r.end(), 0u);
}

uint32_t Add(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) {
  uint64_t carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const uint64_t sum = uint64_t{i < a.size() ? a[i] : 0u} + (i < b.size() ? b[i] : 0u) + carry;
    r[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t Sub(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const uint64_t diff = uint64_t{i < a.size() ? a[i] : 0u} - (i < b.size() ? b[i] : 0u) - borrow;
    r[i] = static_cast<uint32_t>(diff);
    borrow = (diff >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

int Multiply(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) {
  const size_t na = SignificantWords(a);
  const size_t nb = SignificantWords(b);
  SetZero(r);
  if (na == 0 || nb == 0) return kNumberOk;
  if (na + nb - 1 > r.size()) return kNumberTooLong;
  for (size_t i = 0; i < na; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < nb; ++j) {
      if (i + j >= r.size()) {
        if (carry != 0 || b[j] != 0) return kNumberTooLong;
        continue;
      }
      const uint64_t t = uint64_t{a[i]} * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    for (size_t k = i + nb; carry != 0; ++k) {
      if (k >= r.size()) return kNumberTooLong;
      const uint64_t t = uint64_t{r[k]} + carry;
      r[k] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  return kNumberOk;
}

void ShiftLeft(std::span<const uint32_t> a, size_t bits, std::span<uint32_t> r) {
  const size_t words = bits / 32;
  const unsigned rest = static_cast<unsigned>(bits % 32);
  // From the top down, so that r may be a itself.
  for (size_t i = r.size(); i-- > 0;) {
    uint32_t v = 0;
    if (i >= words) {
      const size_t src = i - words;
      const uint32_t hi = src < a.size() ? a[src] : 0u;
      const uint32_t lo = (src >= 1 && src - 1 < a.size()) ? a[src - 1] : 0u;
      v = rest == 0 ? hi : (hi << rest) | (lo >> (32 - rest));
    }
    r[i] = v;
  }
}

void ShiftRight(std::span<const uint32_t> a, size_t bits, std::span<uint32_t> r) {
  const size_t words = bits / 32;
  const unsigned rest = static_cast<unsigned>(bits % 32);
  // From the bottom up, so that r may be a itself.
  for (size_t i = 0; i < r.size(); ++i) {
    const size_t src = i + words;
    const uint32_t lo = src < a.size() ? a[src] : 0u;
    const uint32_t hi = src + 1 < a.size() ? a[src + 1] : 0u;
    r[i] = rest == 0 ? lo : (lo >> rest) | (hi << (32 - rest));
  }
}

int DivMod(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> q,
           std::span<uint32_t> r) {
  const size_t n = SignificantWords(m);
  const size_t na = SignificantWords(a);
  if (n == 0) return kNumberNoInverse;
  if (na > kMaxDividendWords || n > kMaxDividendWords) return kNumberTooLong;
  if (na < n) {
    if (na > r.size()) return kNumberTooLong;
    SetZero(q);
    Copy(a.first(na), r);
    return kNumberOk;
  }
  if (n > r.size()) return kNumberTooLong;

  ScratchWords<kMaxDividendWords + 1> un;
  ScratchWords<kMaxDividendWords> vn;
  ScratchWords<kMaxDividendWords> quot;
  const unsigned s = static_cast<unsigned>(std::countl_zero(m[n - 1]));
  ShiftLeft(m.first(n), s, vn.span(n));
  ShiftLeft(a.first(na), s, un.span(na + 1));

  if (n == 1) {
    uint64_t rem = 0;
    for (size_t j = na + 1; j-- > 0;) {
      const uint64_t cur = (rem << 32) | un.w[j];
      quot.w[j] = static_cast<uint32_t>(cur / vn.w[0]);
      rem = cur % vn.w[0];
    }
    un.w[0] = static_cast<uint32_t>(rem);
  } else {
    // Knuth, TAOCP vol. 2, 4.3.1, algorithm D with 32-bit digits.
    const uint64_t base = uint64_t{1} << 32;
    for (size_t j = na - n + 1; j-- > 0;) {
      const uint64_t num = (uint64_t{un.w[j + n]} << 32) | un.w[j + n - 1];
      uint64_t qhat = num / vn.w[n - 1];
      uint64_t rhat = num % vn.w[n - 1];
      while (qhat >= base || qhat * vn.w[n - 2] > ((rhat << 32) | un.w[j + n - 2])) {
        --qhat;
        rhat += vn.w[n - 1];
        if (rhat >= base) break;
      }
      // Multiply and subtract.
      int64_t borrow = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t p = qhat * vn.w[i];
        const int64_t t = int64_t{un.w[i + j]} - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
        un.w[i + j] = static_cast<uint32_t>(t);
        borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
      }
      const int64_t t = int64_t{un.w[j + n]} - borrow;
      un.w[j + n] = static_cast<uint32_t>(t);
      if (t < 0) {
        // Added back: qhat was one too large.
        --qhat;
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t sum = uint64_t{un.w[i + j]} + vn.w[i] + carry;
          un.w[i + j] = static_cast<uint32_t>(sum);
          carry = sum >> 32;
        }
        un.w[j + n] += static_cast<uint32_t>(carry);
      }
      quot.w[j] = static_cast<uint32_t>(qhat);
    }
  }
  if (!q.empty()) {
    if (SignificantWords(quot.span(na + 1)) > q.size()) return kNumberTooLong;
    Copy(quot.span(std::min(na + 1, q.size())), q);
  }
  ShiftRight(un.span(n), s, r.first(n));
  SetZero(r.subspan(n));
  return kNumberOk;
}

int Remainder(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> r) {
  return DivMod(a, m, {}, r);
}

int Gcd(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) {
  // Remainders rotate through three buffers.
  ScratchWords<kMaxWords> x, y, z;
  const size_t na = SignificantWords(a), nb = SignificantWords(b);
  if (na > kMaxWords || nb > kMaxWords) return kNumberTooLong;
  const size_t n = std::max<size_t>({na, nb, 1});
  std::span<uint32_t> u = x.span(n), v = y.span(n), w = z.span(n);
  Copy(a.first(na), u);
  Copy(b.first(nb), v);
  while (!IsZero(v)) {
    if (int code = Remainder(u, v, w)) return code;
    std::swap(u, v);
    std::swap(v, w);
  }
  const size_t nr = SignificantWords(u);
  if (nr > r.size()) return kNumberTooLong;
  Copy(u.first(nr), r);
  return kNumberOk;
}

int ModInverse(std::span<const uint32_t> a, std::span<const uint32_t> m, std::span<uint32_t> r) {
  const size_t n = SignificantWords(m);
  if (n == 0 || IsOne(m.first(n))) return kNumberNoInverse;
  if (n > kMaxWords || SignificantWords(a) > kMaxProductWords) return kNumberTooLong;
  if (r.size() < n) return kNumberTooLong;
  // Euclid with cofactors kept as magnitudes: the cofactor of a alternates in
  // sign, so after k steps the inverse is t0 when k is odd and m - t0 otherwise.
  ScratchWords<kMaxWords + 1> u_buf, v_buf, rem_buf, t0_buf, t1_buf, t2_buf;
  ScratchWords<kMaxWords + 1> q_buf;
  ScratchWords<2 * kMaxWords + 2> prod_buf;
  const size_t w = n + 1;
  std::span<uint32_t> u = u_buf.span(w), v = v_buf.span(w), rem = rem_buf.span(w);
  std::span<uint32_t> t0 = t0_buf.span(w), t1 = t1_buf.span(w), t2 = t2_buf.span(w);
  std::span<uint32_t> q = q_buf.span(w), prod = prod_buf.span(2 * w);
  Copy(m.first(n), u);
  if (int code = Remainder(a, m.first(n), v)) return code;
  t1[0] = 1;
  size_t steps = 0;
  while (!IsZero(v)) {
    if (int code = DivMod(u, v, q, rem)) return code;
    Copy(v, u);
    Copy(rem, v);
    if (int code = Multiply(q, t1, prod)) return code;
    Add(prod.first(w), t0, t2);
    Copy(t1, t0);
    Copy(t2, t1);
    ++steps;
  }
  if (!IsOne(u)) return kNumberNoInverse;
  if (steps % 2 == 1) {
    Copy(t0, r);
  } else {
    Sub(m.first(n), t0, t2);
    Copy(t2, r);
  }
  return kNumberOk;
}

}  // namespace velt::cryptprov

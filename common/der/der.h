// The DER reader and writer shared by the provider and the certificate
// library: a bounds-checked cursor over a span for reading, a builder of
// nested elements for writing, and the OBJECT IDENTIFIER text form.
//
// Reading. A Reader never owns bytes and never reads outside its span. Every
// read is [[nodiscard]] and advances only on success; a failed read leaves the
// cursor where it was and names the reason in error(). A constructed element
// is read into a child Reader over its content; a structure is complete when
// its reader is empty(). Only single-octet tags (numbers 0 to 30) and definite
// lengths of at most four length octets are accepted; the indefinite form
// (0x80), five or more length octets and elements running past their
// enclosing span are refused. With Lengths::kMinimal (the default) a length
// must also be in its shortest form (X.690 10.1); Lengths::kAnyDefinite lets
// a long form that the short form could hold through, for the certificate
// library's tree, which re-encodes such input in the shortest form.
//
// Writing. A Writer appends whole elements; a constructed element is filled
// by a child Writer and gets its length when the child closes, so no caller
// computes a length.
//
// Stateless functions and value types; a Reader or Writer is used by one
// thread at a time.
#ifndef VELT_COMMON_DER_DER_H_
#define VELT_COMMON_DER_DER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velt::der {

// Universal tags the system uses.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kEnumerated = 0x0A;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBmpString = 0x1E;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kConstructed = 0x20;

// Length octets after the initial one: at most four.
inline constexpr size_t kMaxLengthOctets = 4;
// Largest header: tag, 0x84, four length octets.
inline constexpr size_t kMaxHeaderSize = 2 + kMaxLengthOctets;

enum class Lengths { kMinimal, kAnyDefinite };

struct Header {
  uint8_t tag = 0;
  size_t length = 0;       // of the content
  size_t header_size = 0;  // tag and length octets
  bool constructed() const { return (tag & kConstructed) != 0; }
};

// The header at the start of `in`, whose content must also lie inside `in`.
// nullopt when it cannot be read; `why` (when given) then names the reason.
// X.690 8.1.2 (single-octet tags only), 8.1.3 (definite lengths, at most four
// length octets here), 10.1 (shortest form, with Lengths::kMinimal).
std::optional<Header> DecodeHeader(std::span<const uint8_t> in, Lengths rule = Lengths::kMinimal,
                                   std::string* why = nullptr);

// Size of the shortest header of a content of `length` octets.
size_t HeaderSize(size_t length);
// Appends the shortest header. REQUIRES: length < 2^32.
void AppendHeader(uint8_t tag, size_t length, std::vector<uint8_t>& out);
// Writes the shortest header into `out`, returns its size, 0 when `out` is
// too small or length >= 2^32.
size_t WriteHeader(uint8_t tag, size_t length, std::span<uint8_t> out);

// One whole element read from a Reader.
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;  // header and content
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in, Lengths rule = Lengths::kMinimal)
      : in_(in), rule_(rule) {}

  bool empty() const { return in_.empty(); }
  std::span<const uint8_t> remaining() const { return in_; }
  // The reason of the last failed read.
  const std::string& error() const { return error_; }

  // The tag of the next element, without reading it.
  [[nodiscard]] std::optional<uint8_t> PeekTag() const;
  // The next element, whatever its tag.
  [[nodiscard]] std::optional<Element> ReadAny();
  // The next element when it has `tag`: its content.
  [[nodiscard]] std::optional<std::span<const uint8_t>> Read(uint8_t tag);
  // The next element when it has the constructed `tag`: a reader of its
  // content, with the same length rule.
  [[nodiscard]] std::optional<Reader> Enter(uint8_t tag);
  // An INTEGER of at most 8 content octets, not negative.
  [[nodiscard]] std::optional<uint64_t> ReadUnsigned();
  // An OBJECT IDENTIFIER as dotted text (OidText's limits).
  [[nodiscard]] std::optional<std::string> ReadOid();
  // Skips the next element when it has `tag`; true when it did.
  [[nodiscard]] bool SkipIf(uint8_t tag);

 private:
  bool Fail(std::string why);

  std::span<const uint8_t> in_;
  Lengths rule_;
  std::string error_;
};

// Output buffers are wiped when they grow and when the writer goes (not
// after Take), since the elements may hold key material.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The element tag + content.
  Writer& Add(uint8_t tag, std::span<const uint8_t> content);
  // Bytes that already are whole elements.
  Writer& AddRaw(std::span<const uint8_t> elements);
  // INTEGER of an unsigned value: shortest big-endian octets, 0x00 in front
  // when the top bit is set (X.690 8.3).
  Writer& AddUnsigned(uint64_t value);
  // OBJECT IDENTIFIER from dotted text. Throws velt::Error (EINVAL) naming
  // the text when it is not one OidContent accepts.
  Writer& AddOid(std::string_view dotted);
  // A constructed element filled by `fill(Writer&)`.
  template <typename Fill>
  Writer& AddNested(uint8_t tag, Fill&& fill) {
    Writer child;
    fill(child);
    return Add(tag, child.bytes());
  }

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::exchange(out_, {}); }

 private:
  void Append(std::span<const uint8_t> bytes);

  std::vector<uint8_t> out_;
};

// OBJECT IDENTIFIER limits of the system: at most 16 arcs, every arc below
// 2^28 and written with at most 31 digits, the dotted text at most 32
// characters, the first two arcs packed into one octet below 120 (first arc
// 0, 1 or 2, second below 40): the split first = octet / 40, second =
// octet % 40 then agrees with X.690 8.19.4.
inline constexpr size_t kMaxOidArcs = 16;
inline constexpr uint32_t kOidArcLimit = 1u << 28;
inline constexpr size_t kMaxOidText = 32;

// Content octets of the dotted text (X.690 8.19), nullopt when the text is
// not two or more decimal arcs inside the limits.
std::optional<std::vector<uint8_t>> OidContent(std::string_view dotted);
// Dotted text of OBJECT IDENTIFIER content octets, nullopt when they are not
// minimal base-128 subidentifiers inside the limits.
std::optional<std::string> OidText(std::span<const uint8_t> content);

}  // namespace velt::der

#endif  // VELT_COMMON_DER_DER_H_

#include "common/der/der.h"

#include <string.h>

#include <cerrno>

#include "platform/error.h"

namespace velt::der {

namespace {

void SetWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

}  // namespace

// X.690 8.1.2: tag numbers above 30 use further octets (low bits 11111),
// which the system never writes. X.690 8.1.3: the indefinite form is 0x80,
// the long form gives the number of length octets in the low seven bits;
// 10.1: DER takes the shortest form.
std::optional<Header> DecodeHeader(std::span<const uint8_t> in, Lengths rule, std::string* why) {
  if (in.size() < 2) {
    SetWhy(why, "truncated header");
    return std::nullopt;
  }
  Header h;
  h.tag = in[0];
  if ((h.tag & 0x1F) == 0x1F) {
    SetWhy(why, "multi-octet tag");
    return std::nullopt;
  }
  const uint8_t first = in[1];
  if (first < 0x80) {
    h.length = first;
    h.header_size = 2;
  } else {
    const size_t n = first & 0x7F;
    if (n == 0) {
      SetWhy(why, "indefinite length");
      return std::nullopt;
    }
    if (n > kMaxLengthOctets) {
      SetWhy(why, "more than four length octets");
      return std::nullopt;
    }
    if (in.size() < 2 + n) {
      SetWhy(why, "truncated length");
      return std::nullopt;
    }
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | in[2 + i];
    if (rule == Lengths::kMinimal && (length < 0x80 || (in[2] == 0))) {
      SetWhy(why, "length not in its shortest form");
      return std::nullopt;
    }
    h.length = static_cast<size_t>(length);
    h.header_size = 2 + n;
  }
  if (h.length > in.size() - h.header_size) {
    SetWhy(why, "content runs past the end");
    return std::nullopt;
  }
  return h;
}

size_t HeaderSize(size_t length) {
  if (length < 0x80) return 2;
  size_t n = 1;
  while (n < sizeof(size_t) && (length >> (8 * n)) != 0) ++n;
  return 2 + n;
}

size_t WriteHeader(uint8_t tag, size_t length, std::span<uint8_t> out) {
  const size_t size = HeaderSize(length);
  if (size > kMaxHeaderSize || out.size() < size) return 0;
  out[0] = tag;
  if (length < 0x80) {
    out[1] = static_cast<uint8_t>(length);
    return size;
  }
  const size_t n = size - 2;
  out[1] = static_cast<uint8_t>(0x80 | n);
  for (size_t i = 0; i < n; ++i) out[2 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
  return size;
}

void AppendHeader(uint8_t tag, size_t length, std::vector<uint8_t>& out) {
  uint8_t header[kMaxHeaderSize];
  const size_t size = WriteHeader(tag, length, header);
  if (size == 0) throw Error(EOVERFLOW, "DER element longer than four length octets can give");
  out.insert(out.end(), header, header + size);
}

bool Reader::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

std::optional<uint8_t> Reader::PeekTag() const {
  if (in_.empty()) return std::nullopt;
  return in_[0];
}

std::optional<Element> Reader::ReadAny() {
  std::string why;
  const std::optional<Header> h = DecodeHeader(in_, rule_, &why);
  if (!h) {
    Fail(in_.empty() ? "no element left" : why);
    return std::nullopt;
  }
  Element e;
  e.tag = h->tag;
  e.whole = in_.first(h->header_size + h->length);
  e.content = e.whole.subspan(h->header_size);
  in_ = in_.subspan(e.whole.size());
  return e;
}

std::optional<std::span<const uint8_t>> Reader::Read(uint8_t tag) {
  if (!in_.empty() && in_[0] != tag) {
    Fail("unexpected tag");
    return std::nullopt;
  }
  const std::optional<Element> e = ReadAny();
  if (!e) return std::nullopt;
  return e->content;
}

std::optional<Reader> Reader::Enter(uint8_t tag) {
  if ((tag & kConstructed) == 0) {
    Fail("tag is not constructed");
    return std::nullopt;
  }
  const auto content = Read(tag);
  if (!content) return std::nullopt;
  return Reader(*content, rule_);
}

std::optional<uint64_t> Reader::ReadUnsigned() {
  const std::span<const uint8_t> saved = in_;
  const auto content = Read(kInteger);
  if (!content) return std::nullopt;
  auto fail = [&](const char* why) -> std::optional<uint64_t> {
    in_ = saved;
    Fail(why);
    return std::nullopt;
  };
  if (content->empty()) return fail("empty INTEGER");
  if ((*content)[0] & 0x80) return fail("negative INTEGER");
  // X.690 8.3.2: no leading 0x00 unless the next octet's top bit is set.
  if (content->size() > 1 && (*content)[0] == 0 && ((*content)[1] & 0x80) == 0)
    return fail("INTEGER not in its shortest form");
  std::span<const uint8_t> digits = *content;
  if (digits[0] == 0) digits = digits.subspan(1);
  if (digits.size() > 8) return fail("INTEGER too large");
  uint64_t value = 0;
  for (uint8_t b : digits) value = (value << 8) | b;
  return value;
}

std::optional<std::string> Reader::ReadOid() {
  const std::span<const uint8_t> saved = in_;
  const auto content = Read(kOid);
  if (!content) return std::nullopt;
  std::optional<std::string> text = OidText(*content);
  if (!text) {
    in_ = saved;
    Fail("OBJECT IDENTIFIER outside the limits");
  }
  return text;
}

bool Reader::SkipIf(uint8_t tag) {
  if (in_.empty() || in_[0] != tag) return false;
  return ReadAny().has_value();
}

namespace {

// Zeroes `bytes` in a way the compiler keeps.
void Wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

Writer::~Writer() { Wipe(out_); }

Writer& Writer::operator=(Writer&& other) noexcept {
  Wipe(out_);
  out_ = std::exchange(other.out_, {});
  return *this;
}

void Writer::Append(std::span<const uint8_t> bytes) {
  if (out_.size() + bytes.size() > out_.capacity()) {
    // Grown by hand, so that the old buffer is wiped before it is freed: a
    // writer may be holding key material.
    std::vector<uint8_t> grown;
    grown.reserve(std::max(2 * out_.capacity(), out_.size() + bytes.size()));
    grown.assign(out_.begin(), out_.end());
    Wipe(out_);
    out_.swap(grown);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

Writer& Writer::Add(uint8_t tag, std::span<const uint8_t> content) {
  uint8_t header[kMaxHeaderSize];
  Append(std::span<const uint8_t>(header, WriteHeader(tag, content.size(), header)));
  Append(content);
  return *this;
}

Writer& Writer::AddRaw(std::span<const uint8_t> elements) {
  Append(elements);
  return *this;
}

Writer& Writer::AddUnsigned(uint64_t value) {
  uint8_t octets[9];
  size_t n = 0;
  int shift = 56;
  while (shift > 0 && ((value >> shift) & 0xFF) == 0) shift -= 8;
  if ((value >> shift) & 0x80) octets[n++] = 0;
  for (; shift >= 0; shift -= 8) octets[n++] = static_cast<uint8_t>(value >> shift);
  return Add(kInteger, std::span<const uint8_t>(octets, n));
}

Writer& Writer::AddOid(std::string_view dotted) {
  const std::optional<std::vector<uint8_t>> content = OidContent(dotted);
  if (!content) throw Error(EINVAL, "not an OBJECT IDENTIFIER: " + std::string(dotted));
  return Add(kOid, *content);
}

namespace {

void AppendBase128(uint32_t value, std::vector<uint8_t>& out) {
  uint8_t groups[5];
  size_t n = 0;
  do {
    groups[n++] = value & 0x7F;
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

}  // namespace

std::optional<std::vector<uint8_t>> OidContent(std::string_view dotted) {
  uint32_t arcs[kMaxOidArcs];
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = dotted.find('.', pos);
    const std::string_view digits =
        dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (digits.empty() || digits.size() > 31 || count == kMaxOidArcs) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value >= kOidArcLimit) return std::nullopt;
    }
    arcs[count++] = static_cast<uint32_t>(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (count < 2 || arcs[0] > 2 || arcs[1] >= 40) return std::nullopt;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(arcs[0] * 40 + arcs[1]));
  for (size_t i = 2; i < count; ++i) AppendBase128(arcs[i], out);
  return out;
}

std::optional<std::string> OidText(std::span<const uint8_t> content) {
  if (content.empty() || content[0] >= 120) return std::nullopt;
  std::string text = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  size_t arcs = 2;
  uint32_t value = 0;
  bool in_arc = false;
  for (size_t i = 1; i < content.size(); ++i) {
    const uint8_t b = content[i];
    // X.690 8.19.2: no leading 0x80 octet in a subidentifier.
    if (!in_arc && b == 0x80) return std::nullopt;
    if (value >= (kOidArcLimit >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    in_arc = (b & 0x80) != 0;
    if (in_arc) continue;
    if (++arcs > kMaxOidArcs) return std::nullopt;
    text += '.';
    text += std::to_string(value);
    if (text.size() > kMaxOidText) return std::nullopt;
    value = 0;
  }
  if (in_arc) return std::nullopt;
  return text;
}

}  // namespace velt::der

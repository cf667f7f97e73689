/*
 * Checks whole LDAP BER messages and reads element headers while framing a stream. IsOneBerElement
 * reads one outer element and insists that nothing follows it. It then has Walk descend
 * recursively into the content of each constructed element, where every child must read whole
 * inside its parent. ReadFrameHeader looks only at the tag and length octets, so a caller learns
 * how many bytes to wait for before the content has arrived.
 */
#include "certkit/directory/ber.h"

namespace velt::certkit::ldap {
namespace {

bool Walk(der::Reader r, int depth, std::string* why) {
  while (!r.empty()) {
    const auto e = r.ReadAny();
    if (!e) {
      if (why) *why = r.error();
      return false;
    }
    // Primitive contents are not looked into; only constructed ones must hold whole elements.
    if ((e->tag & der::kConstructed) != 0) {
      // The outer element's content is level 1, so kMaxBerDepth constructed levels pass and one
      // more is refused.
      if (depth + 1 > kMaxBerDepth) {
        if (why) *why = "nesting deeper than " + std::to_string(kMaxBerDepth) + " levels";
        return false;
      }
      if (!Walk(BerReader(e->content), depth + 1, why)) return false;
    }
  }
  return true;
}

}  // namespace

bool IsOneBerElement(std::span<const uint8_t> in, std::string* why) {
  auto r = BerReader(in);
  const auto e = r.ReadAny();
  if (!e) {
    if (why) *why = r.error();
    return false;
  }
  if (!r.empty()) {
    if (why) *why = "bytes after the element";
    return false;
  }
  if ((e->tag & der::kConstructed) == 0) return true;
  return Walk(BerReader(e->content), 1, why);
}

std::optional<FrameHeader> ReadFrameHeader(std::span<const uint8_t> in, std::string* why) {
  // Under two bytes there is no header yet: nullopt without `why` means wait for more.
  if (in.size() < 2) return std::nullopt;
  // X.690 8.1.2.4: tag number 31 announces more tag octets; LDAP needs none.
  if ((in[0] & 0x1F) == 0x1F) {
    if (why) *why = "multi-octet tag";
    return std::nullopt;
  }
  FrameHeader h;
  h.tag = in[0];
  const uint8_t first = in[1];
  if (first < 0x80) {
    h.header_size = 2;
    h.total_size = 2 + first;
    return h;
  }
  // X.690 8.1.3.6: 0x80 is the indefinite form, which RFC 4511 5.1 excludes.
  const size_t n = first & 0x7F;
  if (n == 0) {
    if (why) *why = "indefinite length";
    return std::nullopt;
  }
  if (n > der::kMaxLengthOctets) {
    if (why) *why = "more than four length octets";
    return std::nullopt;
  }
  // The length octets have not all arrived: wait, again without `why`.
  if (in.size() < 2 + n) return std::nullopt;
  size_t length = 0;
  // Big-endian: 0x82 0x01 0x00 gives n 2, length 256, header_size 4 and total_size 260. With at
  // most four octets the length fits in size_t.
  for (size_t i = 0; i < n; ++i) length = (length << 8) | in[2 + i];
  h.header_size = 2 + n;
  h.total_size = h.header_size + length;
  return h;
}

}  // namespace velt::certkit::ldap

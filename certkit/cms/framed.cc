/*
 * Builds the pieces of a Framed encoding. Leaf puts a DER header before a content span. Wrap nests
 * an existing Framed inside a new header, with extra encoded bytes placed before and after it.
 * WriteTo concatenates prefix, middle and suffix. Through any depth of nesting only the prefix and
 * suffix grow, and the middle span passes through untouched.
 */
#include "certkit/cms/framed.h"

#include <cstring>

#include "certkit/cms/cms_failure.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

void Framed::WriteTo(uint8_t* out) const {
  // Empty parts skip memcpy, since an empty part may have a null data pointer.
  if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  if (!middle.empty()) std::memcpy(out, middle.data(), middle.size());
  out += middle.size();
  if (!suffix.empty()) std::memcpy(out, suffix.data(), suffix.size());
}

Framed Leaf(uint8_t tag, std::span<const uint8_t> content) {
  if (content.size() > UINT32_MAX) Fail(kTooSmall);
  Framed out;
  der::AppendHeader(tag, content.size(), out.prefix);
  out.middle = content;
  return out;
}

Framed Wrap(uint8_t tag, std::span<const uint8_t> before, Framed inner,
            std::span<const uint8_t> after) {
  // The header length covers `before`, the inner element and `after`. For example, 3 + 10 + 0
  // gives a header for 13 bytes.
  const size_t length = before.size() + inner.size() + after.size();
  if (length > UINT32_MAX) Fail(kTooSmall);
  Framed out;
  der::AppendHeader(tag, length, out.prefix);
  out.prefix.insert(out.prefix.end(), before.begin(), before.end());
  out.prefix.insert(out.prefix.end(), inner.prefix.begin(), inner.prefix.end());
  out.middle = inner.middle;
  out.suffix = std::move(inner.suffix);
  out.suffix.insert(out.suffix.end(), after.begin(), after.end());
  return out;
}

}  // namespace velt::certkit::cms

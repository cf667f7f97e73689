// A message held as its small encoded parts around one large span (the
// content), so that a message of any size is written once, straight into
// its caller's buffer, instead of being copied at every level of nesting.
// Internal to certkit/cms. A value type; the span must outlive it.
#ifndef VELT_CERTKIT_CMS_FRAMED_H_
#define VELT_CERTKIT_CMS_FRAMED_H_

#include <cstdint>
#include <span>
#include <vector>

namespace velt::certkit::cms {

struct Framed {
  std::vector<uint8_t> prefix;
  std::span<const uint8_t> middle;
  std::vector<uint8_t> suffix;

  size_t size() const { return prefix.size() + middle.size() + suffix.size(); }
  // Writes the whole encoding. REQUIRES: `out` holds size() bytes.
  void WriteTo(uint8_t* out) const;
};

// The element `tag` whose content is `content` (kept as the middle).
Framed Leaf(uint8_t tag, std::span<const uint8_t> content);
// The element `tag` whose content is `before`, then `inner`, then `after`.
Framed Wrap(uint8_t tag, std::span<const uint8_t> before, Framed inner,
            std::span<const uint8_t> after = {});

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_FRAMED_H_

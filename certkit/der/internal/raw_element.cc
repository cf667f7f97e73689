#include "certkit/der/internal/raw_element.h"

#include "common/der/der.h"

namespace velt::certkit::internal {

std::optional<std::span<const uint8_t>> RawElementAt(std::span<const uint8_t> input,
                                                     const TreePath& path) {
  der::Reader outer(input, der::Lengths::kAnyDefinite);
  std::optional<der::Element> element = outer.ReadAny();
  for (size_t level = 0; element && level < path.size(); ++level) {
    der::Reader children(element->content, der::Lengths::kAnyDefinite);
    element.reset();
    for (uint32_t i = 0; i <= path[level]; ++i) {
      element = children.ReadAny();
      if (!element) break;
    }
  }
  if (!element) return std::nullopt;
  return element->whole;
}

bool IsShortestAt(DerTree& tree, std::span<const uint8_t> input, const TreePath& path) {
  const auto raw = RawElementAt(input, path);
  if (!raw || tree.SetCursor({}) != TreeResult::kOk) return false;
  return raw->size() == tree.EncodedSize(path);
}

}  // namespace velt::certkit::internal

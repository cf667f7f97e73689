// The bytes of an element of a reader's input as they stand, found by the
// same child path the tree uses. The tree re-encodes every header in its
// shortest form, so what a signature covers, and what the validators must
// refuse for a longer length form, is read from the input itself. Internal
// to certkit/der.
#ifndef VELT_CERTKIT_DER_INTERNAL_RAW_ELEMENT_H_
#define VELT_CERTKIT_DER_INTERNAL_RAW_ELEMENT_H_

#include <cstdint>
#include <optional>
#include <span>

#include "certkit/der/der_tree.h"
#include "certkit/der/internal/tree_access.h"

namespace velt::certkit::internal {

// Header and content of the element at `path` from the outer value of
// `input` (the empty path names the outer value), lengths read in any
// definite form; nullopt when the path names no element.
std::optional<std::span<const uint8_t>> RawElementAt(std::span<const uint8_t> input,
                                                     const TreePath& path);

// Whether the element at `path` stands in `input` with the shortest headers
// throughout, as the tree built from `input` encodes it.
bool IsShortestAt(DerTree& tree, std::span<const uint8_t> input, const TreePath& path);

}  // namespace velt::certkit::internal

#endif  // VELT_CERTKIT_DER_INTERNAL_RAW_ELEMENT_H_

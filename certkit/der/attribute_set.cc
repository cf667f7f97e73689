#include "certkit/der/attribute_set.h"

#include <string>

#include "certkit/der/der_tree.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/internal/tree_access.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::TreePath;

namespace {

// Whether the single value at `value` has the type the system gives the
// attribute `oid`; true for attributes it does not know.
bool KnownValueFits(DerTree& tree, const std::string& oid, const TreePath& values, size_t count) {
  const TreePath value = internal::Child(values, 0);
  auto one = [&](auto&& fits) { return count == 1 && fits(); };
  if (oid == "1.2.840.113549.1.9.3") {  // contentType
    return one([&] { return internal::OidAt(tree, value).has_value(); });
  }
  if (oid == "1.2.840.113549.1.9.4") {  // messageDigest
    return one([&] { return internal::NonEmpty(tree, value, der::kOctetString); });
  }
  if (oid == "1.2.840.113549.1.9.5") {  // signingTime
    return one([&] { return internal::TimeAt(tree, value).has_value(); });
  }
  if (oid == "1.2.840.113549.1.9.7" || oid == "1.2.840.113549.1.9.13") {
    // challengePassword, description
    return one([&] { return internal::NonEmpty(tree, value, der::kPrintableString); });
  }
  if (oid == "1.2.840.113549.1.9.14") {  // extensionRequest
    return one([&] {
      ExtensionSet extensions;
      return extensions.Parse(internal::EncodeAt(tree, value)) == 0;
    });
  }
  if (oid == "1.2.840.113549.1.9.25.3") {  // randomNonce
    return one([&] {
      const auto v = At(tree, value);
      return v && v->tag == der::kOctetString && v->content_length >= 4;
    });
  }
  return true;
}

}  // namespace

int CheckAttributeSet(std::span<const uint8_t> der) {
  DerTree tree;
  if (tree.Parse(der) != TreeResult::kOk) return -1;
  const auto top = At(tree, {});
  if (!internal::IsConstructed(top->tag)) return -1;
  if (tree.EncodedSize() != der.size()) return -2;
  if (top->children == 0) return -3;
  for (uint32_t i = 0; i < top->children; ++i) {
    const auto attribute = internal::ChildrenOf(tree, {i}, der::kSequence);
    const auto oid = internal::OidAt(tree, {i, 0});
    if (!attribute || *attribute != 2 || !oid) return -4;
    const auto values = internal::ChildrenOf(tree, {i, 1}, der::kSet);
    if (!values || *values == 0) return -5;
    if (!KnownValueFits(tree, *oid, {i, 1}, *values)) return -6;
  }
  return 0;
}

}  // namespace velt::certkit

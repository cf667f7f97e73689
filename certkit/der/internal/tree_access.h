// What the readers of the parsing layer share: reading a DerTree by paths
// from its root. Internal to certkit/der.
#ifndef VELT_CERTKIT_DER_INTERNAL_TREE_ACCESS_H_
#define VELT_CERTKIT_DER_INTERNAL_TREE_ACCESS_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certkit/der/der_tree.h"
#include "common/der/der.h"

namespace velt::certkit::internal {

// A path from the root, held in place (the readers build many).
class TreePath {
 public:
  TreePath() = default;
  TreePath(std::initializer_list<uint32_t> list) {
    for (uint32_t i : list) push_back(i);
  }
  // A path longer than the tree takes stays too long, so that it names no node.
  void push_back(uint32_t index) {
    if (size_ < items_.size()) items_[size_++] = index;
  }
  uint32_t operator[](size_t i) const { return items_[i]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator Path() const { return Path(items_.data(), size_); }

 private:
  std::array<uint32_t, DerTree::kMaxPath + 1> items_{};
  size_t size_ = 0;
};

inline TreePath Child(TreePath path, uint32_t index) {
  path.push_back(index);
  return path;
}

// The node at `path` from the root (the cursor is put back on the root).
inline std::optional<NodeValue> At(DerTree& tree, const TreePath& path) {
  if (tree.SetCursor({}) != TreeResult::kOk) return std::nullopt;
  NodeValue v;
  if (tree.Read(path, &v) != TreeResult::kOk) return std::nullopt;
  return v;
}

inline bool IsConstructed(uint8_t tag) { return (tag & der::kConstructed) != 0; }

inline bool HasTag(DerTree& tree, const TreePath& path, uint8_t tag) {
  const auto v = At(tree, path);
  return v && v->tag == tag;
}

// Children of the constructed node at `path` with `tag`; nullopt otherwise.
inline std::optional<size_t> ChildrenOf(DerTree& tree, const TreePath& path, uint8_t tag) {
  const auto v = At(tree, path);
  if (!v || v->tag != tag || !IsConstructed(tag)) return std::nullopt;
  return v->children;
}

// A primitive node with `tag` and at least one content octet.
inline bool NonEmpty(DerTree& tree, const TreePath& path, uint8_t tag) {
  const auto v = At(tree, path);
  return v && v->tag == tag && v->content_length > 0;
}

// The text of a non-empty OBJECT IDENTIFIER at `path`.
inline std::optional<std::string> OidAt(DerTree& tree, const TreePath& path) {
  const auto v = At(tree, path);
  if (!v || v->tag != der::kOid || v->content_length == 0) return std::nullopt;
  return std::string(v->value.begin(), v->value.end());
}

inline bool IsTimeTag(uint8_t tag) { return tag == der::kUtcTime || tag == der::kGeneralizedTime; }

// A time value whose characters are those of a DER time (digits, 'Z', and
// the '.', '+', '-' of other forms): nothing else of a peer's time text
// reaches a caller.
inline std::optional<std::string> TimeAt(DerTree& tree, const TreePath& path) {
  const auto v = At(tree, path);
  if (!v || !IsTimeTag(v->tag)) return std::nullopt;
  for (uint8_t c : v->value) {
    if (!((c >= '0' && c <= '9') || c == 'Z' || c == '.' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return std::string(v->value.begin(), v->value.end());
}

inline std::vector<uint8_t> EncodeAt(DerTree& tree, const TreePath& path) {
  if (tree.SetCursor({}) != TreeResult::kOk) return {};
  return tree.Encode(path);
}

// The value of a node as the tree hands it back.
inline std::vector<uint8_t> ValueAt(DerTree& tree, const TreePath& path) {
  const auto v = At(tree, path);
  if (!v) return {};
  return std::vector<uint8_t>(v->value.begin(), v->value.end());
}

// The ExtensionSet parse's checks on an Extensions value already in `tree`
// at `at` (whose encoding the tree made, so it is exact): 0 or the
// ExtensionSet's code.
int CheckExtensionsAt(DerTree& tree, const TreePath& at);

}  // namespace velt::certkit::internal

#endif  // VELT_CERTKIT_DER_INTERNAL_TREE_ACCESS_H_

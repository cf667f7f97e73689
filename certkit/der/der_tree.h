// DerTree: the one generic tree of TLV nodes through which the certificate
// library reads and writes every DER value (certificates, CRLs, extensions,
// names, CMS messages, attribute sets, requests).
//
// The tree owns copies of everything it was given. Every header is kept in
// its shortest definite form and rewritten, up to the root, whenever a
// content length changes; a primitive node holds its content octets followed
// by a fixed room for the decoded form handed back by Read (33 bytes for an
// OBJECT IDENTIFIER, 5 for an INTEGER, 1 otherwise), and nothing is ever
// written past that room: a decoded form that does not fit is refused.
//
// Nodes are named by paths: at most kMaxPath child indexes walked from the
// cursor (the empty path names the cursor). The cursor starts at the root.
//
// Limits: single-octet tags, definite lengths of at most four length octets
// (the long form where the short one would do is read and re-encoded
// shortest), nesting at most kMaxDepth levels, at most kMaxNodes nodes, so
// that no input can exhaust the stack or take memory out of proportion to
// its size. Input beyond them is refused with kTooLarge.
//
// Not thread-safe: one tree is used by one thread at a time.
#ifndef VELT_CERTKIT_DER_DER_TREE_H_
#define VELT_CERTKIT_DER_DER_TREE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace velt::certkit {

enum class TreeResult : int {
  kOk = 0,
  kUnreadable = -1,      // not one whole DER value (header, length, nesting)
  kNoNode = -2,          // the tree is empty or the path names no node
  kBadValue = -3,        // the value has no representation under that tag
  kBufferTooSmall = -4,  // the caller's buffer cannot hold the encoding
  kTooLarge = -5,        // nesting depth, node count or length over the limits
  kNotConstructed = -6,  // children asked of a primitive node
};

// Child indexes from the cursor.
using Path = std::span<const uint32_t>;

// What Read hands back. For a primitive node, `value` points into the
// node's own storage and stays valid until the tree is changed:
//   - universal INTEGER of at most 4 content octets: the 32-bit unsigned
//     value (content read big-endian, no sign extension) in machine byte
//     order, 4 bytes; a longer INTEGER: its content octets;
//   - universal BIT STRING: the content without its unused-bits octet;
//   - universal OBJECT IDENTIFIER: the dotted text (not terminated in the
//     span, but followed by a NUL in the room);
//   - anything else: the content octets.
struct NodeValue {
  uint8_t tag = 0;
  size_t children = 0;        // constructed nodes
  size_t content_length = 0;  // octets of the content as encoded
  std::span<const uint8_t> value;
};

class DerTree {
 public:
  static constexpr size_t kMaxPath = 32;
  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kMaxNodes = size_t{1} << 19;
  static constexpr size_t kOidRoom = 33;
  static constexpr size_t kIntegerRoom = 5;
  static constexpr size_t kOtherRoom = 1;
  static constexpr size_t kFirstChildSlots = 4;

  DerTree();
  ~DerTree();
  DerTree(const DerTree&) = delete;
  DerTree& operator=(const DerTree&) = delete;

  // True when `in` is exactly one DER value this tree can hold: a readable
  // outer header whose length ends exactly at the end of `in`, and inside
  // every constructed value a series of readable TLVs that ends exactly
  // where it ends, within the depth and node limits. Primitive contents are
  // not examined.
  static bool Validate(std::span<const uint8_t> in);

  // Replaces the whole tree with `in` (cursor at the new root). On failure the
  // tree is left as it was.
  TreeResult Parse(std::span<const uint8_t> in);
  // Replaces the node at `path` with `in`.
  TreeResult ParseAt(Path path, std::span<const uint8_t> in);
  // Adds `in` as the new last child of the constructed node at `path`.
  TreeResult ParseAppend(Path path, std::span<const uint8_t> in);

  // Adds a new last child under the constructed node at `path`. The value is
  // the mirror image of Read: an INTEGER given with 4 bytes is a 32-bit value
  // in machine order written shortest (0x00 in front when the top bit is
  // set), with 5 or more bytes the octets as given (1 to 3 bytes give
  // kBadValue); a BIT STRING gets an unused-bits octet of 0 in front; an
  // OBJECT IDENTIFIER is given as dotted text; a constructed tag takes a
  // series of whole TLVs that become its children.
  TreeResult Append(Path path, uint8_t tag, std::span<const uint8_t> value);
  TreeResult Append(std::initializer_list<uint32_t> path, uint8_t tag,
                    std::span<const uint8_t> value) {
    return Append(Path(path.begin(), path.size()), tag, value);
  }
  // Removes the node at `path` with everything under it. Removing the root
  // empties the tree. A cursor inside moves to the removed node's parent.
  TreeResult Delete(Path path);

  // Gives the node at `path` another tag. When the constructed bit changes
  // the node is re-encoded and re-parsed: a primitive value's content must
  // then be a series of whole TLVs, which become its children, and children
  // become one primitive content again.
  TreeResult Retag(Path path, uint8_t tag);

  TreeResult Read(Path path, NodeValue* out);
  TreeResult Read(std::initializer_list<uint32_t> path, NodeValue* out) {
    return Read(Path(path.begin(), path.size()), out);
  }

  // Encoded size of the node at `path`; 0 when there is none.
  size_t EncodedSize(Path path = {}) const;
  // Writes the node at `path` into `out`, which must hold EncodedSize(path)
  // bytes (kBufferTooSmall otherwise, nothing written).
  TreeResult Encode(Path path, std::span<uint8_t> out) const;
  // The encoding of the node at `path`; empty when there is none.
  std::vector<uint8_t> Encode(Path path = {}) const;

  // The cursor: down from itself, set from the root, up a number of levels.
  TreeResult Down(Path path);
  TreeResult SetCursor(Path path);
  TreeResult Up(size_t levels);

  void Clear();
  bool empty() const { return root_ == nullptr; }
  size_t node_count() const { return nodes_; }
  // Usable child slots of the node at `path` (0 for a primitive node):
  // kFirstChildSlots, doubled whenever the last one is taken.
  size_t ChildCapacity(Path path) const;

 private:
  struct Node;
  struct Pool;

  Node* Find(Path path) const;
  TreeResult Replace(Node* old_node, std::span<const uint8_t> in);
  void ForgetCursorInside(Node* gone, Node* fallback);
  void Refresh(Node* node);

  // Every node comes from pool_, which frees them all at once; a replaced or
  // removed node goes back to it for the next one.
  std::unique_ptr<Pool> pool_;
  Node* root_ = nullptr;
  Node* cursor_ = nullptr;
  size_t nodes_ = 0;
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_DER_TREE_H_

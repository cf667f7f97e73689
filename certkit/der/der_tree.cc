#include "certkit/der/der_tree.h"

#include <cstring>
#include <optional>
#include <string>

#include "common/der/der.h"

namespace velt::certkit {

namespace {

constexpr uint64_t kLengthLimit = uint64_t{1} << 32;  // four length octets

bool IsUniversalPrimitive(uint8_t tag, uint8_t universal) { return tag == universal; }

size_t RoomFor(uint8_t tag) {
  if (IsUniversalPrimitive(tag, der::kOid)) return DerTree::kOidRoom;
  if (IsUniversalPrimitive(tag, der::kInteger)) return DerTree::kIntegerRoom;
  return DerTree::kOtherRoom;
}

bool ValidTag(uint8_t tag) { return (tag & 0x1F) != 0x1F; }

// Checks that `content` is a series of whole TLVs ending exactly at its end,
// recursively, each at nesting level `depth`; adds them to `*nodes`.
TreeResult CheckSeries(std::span<const uint8_t> content, size_t depth, size_t* nodes) {
  if (depth > DerTree::kMaxDepth && !content.empty()) return TreeResult::kTooLarge;
  while (!content.empty()) {
    const std::optional<der::Header> h = der::DecodeHeader(content, der::Lengths::kAnyDefinite);
    if (!h) return TreeResult::kUnreadable;
    if (++*nodes > DerTree::kMaxNodes) return TreeResult::kTooLarge;
    const auto inner = content.subspan(h->header_size, h->length);
    if (h->constructed()) {
      const TreeResult r = CheckSeries(inner, depth + 1, nodes);
      if (r != TreeResult::kOk) return r;
    }
    content = content.subspan(h->header_size + h->length);
  }
  return TreeResult::kOk;
}

// Checks one whole value `in` at nesting level `depth` and counts its nodes.
TreeResult CheckValue(std::span<const uint8_t> in, size_t depth, size_t* nodes) {
  const std::optional<der::Header> h = der::DecodeHeader(in, der::Lengths::kAnyDefinite);
  if (!h || h->header_size + h->length != in.size()) return TreeResult::kUnreadable;
  if (depth > DerTree::kMaxDepth) return TreeResult::kTooLarge;
  *nodes = 1;
  if (!h->constructed()) return TreeResult::kOk;
  return CheckSeries(in.subspan(h->header_size), depth + 1, nodes);
}

}  // namespace

namespace {

// Content octets followed by the room: in place when they fit (most
// primitive values of certificates and CRLs do), else on the heap.
class Octets {
 public:
  void Assign(std::span<const uint8_t> octets, size_t room) {
    heap_.reset();
    uint8_t* p = inline_;
    if (octets.size() + room > sizeof(inline_)) {
      heap_ = std::make_unique<uint8_t[]>(octets.size() + room);
      p = heap_.get();
    }
    if (!octets.empty()) std::memcpy(p, octets.data(), octets.size());
    std::memset(p + octets.size(), 0, room);
  }
  // Keeps the first `length` octets, with a room of `room` after them.
  void Resize(size_t length, size_t room) {
    const std::vector<uint8_t> keep(data(), data() + length);
    Assign(keep, room);
  }
  void Clear() { heap_.reset(); }
  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }

 private:
  uint8_t inline_[48];
  std::unique_ptr<uint8_t[]> heap_;
};

}  // namespace

struct DerTree::Node {
  Node* parent = nullptr;
  uint8_t header[der::kMaxHeaderSize] = {};
  uint8_t header_size = 0;
  size_t length = 0;            // content length
  Octets content;               // primitive: content octets, then the room
  std::vector<Node*> children;  // owned by the tree's pool
  size_t capacity = 0;          // usable child slots

  // As new, keeping what the children list has allocated.
  void Reset() {
    parent = nullptr;
    header[0] = 0;
    header_size = 0;
    length = 0;
    content.Clear();
    children.clear();
    capacity = 0;
  }

  uint8_t tag() const { return header[0]; }
  bool constructed() const { return (tag() & der::kConstructed) != 0; }
  size_t size() const { return header_size + length; }
  uint8_t* room() { return content.data() + length; }

  void SetHeader(uint8_t tag, size_t content_length) {
    length = content_length;
    header_size = static_cast<uint8_t>(der::WriteHeader(tag, content_length, header));
  }
  // Usable slots for `count` children, doubled from kFirstChildSlots.
  void Reserve(size_t count) {
    if (capacity == 0) capacity = kFirstChildSlots;
    while (capacity < count) capacity *= 2;
    children.reserve(capacity + 1);
  }
  void AddChild(Node* child) {
    if (capacity == 0) capacity = kFirstChildSlots;
    if (children.size() == capacity) capacity *= 2;
    children.reserve(capacity + 1);
    child->parent = this;
    children.push_back(child);
  }
  void SetPrimitive(uint8_t tag, std::span<const uint8_t> octets) {
    children.clear();
    capacity = 0;
    content.Assign(octets, RoomFor(tag));
    SetHeader(tag, octets.size());
  }
};

// Nodes in chunks, handed out in order and taken back into a free list: a
// large CRL has a few hundred thousand nodes, which one by one from the heap
// cost more than reading them.
struct DerTree::Pool {
  std::vector<std::unique_ptr<Node[]>> chunks;
  std::vector<size_t> chunk_sizes;
  size_t chunk = 0;  // the next unused node is chunks[chunk][next]
  size_t next = 0;
  std::vector<Node*> free;

  Node* New() {
    Node* node;
    if (!free.empty()) {
      node = free.back();
      free.pop_back();
    } else {
      while (chunk < chunks.size() && next == chunk_sizes[chunk]) ++chunk, next = 0;
      if (chunk == chunks.size()) {
        const size_t size = chunks.empty() ? 64 : std::min<size_t>(2 * chunk_sizes.back(), 16384);
        chunks.push_back(std::make_unique<Node[]>(size));
        chunk_sizes.push_back(size);
        next = 0;
      }
      node = &chunks[chunk][next++];
    }
    node->Reset();
    return node;
  }
  // Takes `node` and everything under it back.
  void Release(Node* node) {
    for (Node* child : node->children) Release(child);
    node->children.clear();
    free.push_back(node);
  }
  // Takes every node back at once.
  void ReleaseAll() {
    free.clear();
    chunk = 0;
    next = 0;
  }
};

namespace {

// Builds the nodes of the series `content` (already checked) under `parent`.
template <typename PoolT, typename NodeT>
void BuildSeries(PoolT& pool, NodeT* parent, std::span<const uint8_t> content);

template <typename PoolT>
auto* BuildValue(PoolT& pool, std::span<const uint8_t> in) {
  const der::Header h = *der::DecodeHeader(in, der::Lengths::kAnyDefinite);
  auto* node = pool.New();
  const auto inner = in.subspan(h.header_size, h.length);
  if (h.constructed()) {
    node->capacity = DerTree::kFirstChildSlots;
    BuildSeries(pool, node, inner);
    size_t length = 0;
    for (const auto& child : node->children) length += child->size();
    node->SetHeader(h.tag, length);
  } else {
    node->SetPrimitive(h.tag, inner);
  }
  return node;
}

template <typename PoolT, typename NodeT>
void BuildSeries(PoolT& pool, NodeT* parent, std::span<const uint8_t> content) {
  // The slots are taken at once: growing a list of tens of thousands of
  // children slot by slot would copy it again and again.
  size_t count = 0;
  for (auto rest = content; !rest.empty(); ++count) {
    const der::Header h = *der::DecodeHeader(rest, der::Lengths::kAnyDefinite);
    rest = rest.subspan(h.header_size + h.length);
  }
  parent->Reserve(count);
  while (!content.empty()) {
    const der::Header h = *der::DecodeHeader(content, der::Lengths::kAnyDefinite);
    const size_t whole = h.header_size + h.length;
    parent->AddChild(BuildValue(pool, content.first(whole)));
    content = content.subspan(whole);
  }
}

template <typename NodeT>
size_t CountNodes(const NodeT& node) {
  size_t n = 1;
  for (const auto& child : node.children) n += CountNodes(*child);
  return n;
}

template <typename NodeT>
size_t DepthOf(const NodeT* node) {
  size_t depth = 0;
  for (; node->parent; node = node->parent) ++depth;
  return depth;
}

template <typename NodeT>
uint8_t* EncodeInto(const NodeT& node, uint8_t* out) {
  std::memcpy(out, node.header, node.header_size);
  out += node.header_size;
  if (!node.constructed()) {
    if (node.length) std::memcpy(out, node.content.data(), node.length);
    return out + node.length;
  }
  for (const auto& child : node.children) out = EncodeInto(*child, out);
  return out;
}

}  // namespace

DerTree::DerTree() : pool_(std::make_unique<Pool>()) {}
DerTree::~DerTree() = default;

bool DerTree::Validate(std::span<const uint8_t> in) {
  size_t nodes = 0;
  return CheckValue(in, 0, &nodes) == TreeResult::kOk;
}

void DerTree::Clear() {
  pool_ = std::make_unique<Pool>();
  root_ = nullptr;
  cursor_ = nullptr;
  nodes_ = 0;
}

DerTree::Node* DerTree::Find(Path path) const {
  if (!cursor_ || path.size() > kMaxPath) return nullptr;
  Node* node = cursor_;
  for (uint32_t index : path) {
    if (index >= node->children.size()) return nullptr;
    node = node->children[index];
  }
  return node;
}

// Rewrites the lengths from `node` up to the root.
void DerTree::Refresh(Node* node) {
  for (; node; node = node->parent) {
    if (!node->constructed()) continue;
    size_t length = 0;
    for (const auto& child : node->children) length += child->size();
    node->SetHeader(node->tag(), length);
  }
}

void DerTree::ForgetCursorInside(Node* gone, Node* fallback) {
  for (Node* n = cursor_; n; n = n->parent) {
    if (n == gone) {
      cursor_ = fallback;
      return;
    }
  }
}

TreeResult DerTree::Parse(std::span<const uint8_t> in) {
  size_t nodes = 0;
  const TreeResult r = CheckValue(in, 0, &nodes);
  if (r != TreeResult::kOk) return r;
  pool_->ReleaseAll();
  root_ = BuildValue(*pool_, in);
  cursor_ = root_;
  nodes_ = nodes;
  return TreeResult::kOk;
}

TreeResult DerTree::Replace(Node* old_node, std::span<const uint8_t> in) {
  const size_t depth = DepthOf(old_node);
  size_t nodes = 0;
  const TreeResult r = CheckValue(in, depth, &nodes);
  if (r != TreeResult::kOk) return r;
  const size_t old_nodes = CountNodes(*old_node);
  if (nodes_ - old_nodes + nodes > kMaxNodes) return TreeResult::kTooLarge;
  Node* fresh = BuildValue(*pool_, in);
  Node* parent = old_node->parent;
  ForgetCursorInside(old_node, fresh);
  if (!parent) {
    root_ = fresh;
  } else {
    for (Node*& slot : parent->children) {
      if (slot == old_node) {
        fresh->parent = parent;
        slot = fresh;
        break;
      }
    }
  }
  pool_->Release(old_node);
  nodes_ = nodes_ - old_nodes + nodes;
  Refresh(parent);
  return TreeResult::kOk;
}

TreeResult DerTree::ParseAt(Path path, std::span<const uint8_t> in) {
  Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  return Replace(node, in);
}

TreeResult DerTree::ParseAppend(Path path, std::span<const uint8_t> in) {
  Node* parent = Find(path);
  if (!parent) return TreeResult::kNoNode;
  if (!parent->constructed()) return TreeResult::kNotConstructed;
  size_t nodes = 0;
  const TreeResult r = CheckValue(in, DepthOf(parent) + 1, &nodes);
  if (r != TreeResult::kOk) return r;
  if (nodes_ + nodes > kMaxNodes) return TreeResult::kTooLarge;
  if (parent->length + in.size() >= kLengthLimit) return TreeResult::kTooLarge;
  parent->AddChild(BuildValue(*pool_, in));
  nodes_ += nodes;
  Refresh(parent);
  return TreeResult::kOk;
}

TreeResult DerTree::Append(Path path, uint8_t tag, std::span<const uint8_t> value) {
  if (!ValidTag(tag)) return TreeResult::kBadValue;
  Node* parent = Find(path);
  if (!parent) return TreeResult::kNoNode;
  if (!parent->constructed()) return TreeResult::kNotConstructed;
  if (DepthOf(parent) + 1 > kMaxDepth || nodes_ + 1 > kMaxNodes) return TreeResult::kTooLarge;

  std::vector<uint8_t> octets;
  if (tag == der::kInteger && value.size() < 5) {
    if (value.size() != 4) return TreeResult::kBadValue;
    uint32_t v;
    std::memcpy(&v, value.data(), 4);
    der::Writer w;
    w.AddUnsigned(v);
    octets.assign(w.bytes().begin() + 2, w.bytes().end());
  } else if (tag == der::kBitString) {
    octets.push_back(0);
    octets.insert(octets.end(), value.begin(), value.end());
  } else if (tag == der::kOid) {
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    std::optional<std::vector<uint8_t>> content = der::OidContent(text);
    if (!content) return TreeResult::kBadValue;
    octets = std::move(*content);
  } else {
    octets.assign(value.begin(), value.end());
  }
  if (parent->length + octets.size() + der::kMaxHeaderSize >= kLengthLimit) {
    return TreeResult::kTooLarge;
  }

  size_t added = 1;
  if (tag & der::kConstructed) {
    size_t nodes = 0;
    const TreeResult r = CheckSeries(octets, DepthOf(parent) + 2, &nodes);
    if (r != TreeResult::kOk) return r;
    if (nodes_ + 1 + nodes > kMaxNodes) return TreeResult::kTooLarge;
    added += nodes;
  }
  Node* node = pool_->New();
  if (tag & der::kConstructed) {
    node->capacity = kFirstChildSlots;
    BuildSeries(*pool_, node, std::span<const uint8_t>(octets));
    node->SetHeader(tag, octets.size());
  } else {
    node->SetPrimitive(tag, octets);
  }
  parent->AddChild(node);
  nodes_ += added;
  Refresh(parent);
  return TreeResult::kOk;
}

TreeResult DerTree::Delete(Path path) {
  Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  Node* parent = node->parent;
  if (!parent) {
    Clear();
    return TreeResult::kOk;
  }
  ForgetCursorInside(node, parent);
  nodes_ -= CountNodes(*node);
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (*it == node) {
      parent->children.erase(it);
      break;
    }
  }
  pool_->Release(node);
  Refresh(parent);
  return TreeResult::kOk;
}

TreeResult DerTree::Retag(Path path, uint8_t tag) {
  if (!ValidTag(tag)) return TreeResult::kBadValue;
  Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  const bool to_constructed = (tag & der::kConstructed) != 0;
  if (to_constructed == node->constructed()) {
    if (!to_constructed) {
      node->content.Resize(node->length, RoomFor(tag));
    }
    node->header[0] = tag;
    return TreeResult::kOk;
  }
  if (to_constructed) {
    // The content octets become children: they must be a series of TLVs.
    const std::span<const uint8_t> octets(node->content.data(), node->length);
    size_t nodes = 0;
    const TreeResult r = CheckSeries(octets, DepthOf(node) + 1, &nodes);
    if (r != TreeResult::kOk) return r;
    if (nodes_ + nodes > kMaxNodes) return TreeResult::kTooLarge;
    const std::vector<uint8_t> keep(node->content.data(), node->content.data() + node->length);
    node->content.Clear();
    node->capacity = kFirstChildSlots;
    BuildSeries(*pool_, node, std::span<const uint8_t>(keep.data(), node->length));
    node->header[0] = tag;
    nodes_ += nodes;
  } else {
    std::vector<uint8_t> octets(node->length);
    uint8_t* end = octets.data();
    for (const auto& child : node->children) end = EncodeInto(*child, end);
    ForgetCursorInside(node, node);
    nodes_ -= CountNodes(*node) - 1;
    for (Node* child : node->children) pool_->Release(child);
    node->SetPrimitive(tag, octets);
  }
  Refresh(node);
  return TreeResult::kOk;
}

TreeResult DerTree::Read(Path path, NodeValue* out) {
  Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  NodeValue v;
  v.tag = node->tag();
  v.content_length = node->length;
  if (node->constructed()) {
    v.children = node->children.size();
    *out = v;
    return TreeResult::kOk;
  }
  const uint8_t* content = node->content.data();
  if (v.tag == der::kInteger && node->length <= 4) {
    uint32_t value = 0;
    for (size_t i = 0; i < node->length; ++i) value = (value << 8) | content[i];
    static_assert(kIntegerRoom >= sizeof(value));
    std::memcpy(node->room(), &value, sizeof(value));
    v.value = std::span<const uint8_t>(node->room(), sizeof(value));
  } else if (v.tag == der::kBitString) {
    if (node->length > 0) v.value = std::span<const uint8_t>(content + 1, node->length - 1);
  } else if (v.tag == der::kOid) {
    const std::optional<std::string> text =
        der::OidText(std::span<const uint8_t>(content, node->length));
    // The text and its NUL must fit the room; OidText keeps to kMaxOidText.
    static_assert(der::kMaxOidText + 1 <= kOidRoom);
    if (!text || text->size() + 1 > kOidRoom) return TreeResult::kBadValue;
    std::memcpy(node->room(), text->c_str(), text->size() + 1);
    v.value = std::span<const uint8_t>(node->room(), text->size());
  } else {
    v.value = std::span<const uint8_t>(content, node->length);
  }
  *out = v;
  return TreeResult::kOk;
}

size_t DerTree::EncodedSize(Path path) const {
  const Node* node = Find(path);
  return node ? node->size() : 0;
}

TreeResult DerTree::Encode(Path path, std::span<uint8_t> out) const {
  const Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  if (out.size() < node->size()) return TreeResult::kBufferTooSmall;
  EncodeInto(*node, out.data());
  return TreeResult::kOk;
}

std::vector<uint8_t> DerTree::Encode(Path path) const {
  const Node* node = Find(path);
  if (!node) return {};
  std::vector<uint8_t> out(node->size());
  EncodeInto(*node, out.data());
  return out;
}

TreeResult DerTree::Down(Path path) {
  Node* node = Find(path);
  if (!node) return TreeResult::kNoNode;
  cursor_ = node;
  return TreeResult::kOk;
}

TreeResult DerTree::SetCursor(Path path) {
  cursor_ = root_;
  return Down(path);
}

TreeResult DerTree::Up(size_t levels) {
  if (!cursor_) return TreeResult::kNoNode;
  Node* node = cursor_;
  for (size_t i = 0; i < levels; ++i) {
    if (!node->parent) return TreeResult::kNoNode;
    node = node->parent;
  }
  cursor_ = node;
  return TreeResult::kOk;
}

size_t DerTree::ChildCapacity(Path path) const {
  const Node* node = Find(path);
  return node && node->constructed() ? node->capacity : 0;
}

}  // namespace velt::certkit

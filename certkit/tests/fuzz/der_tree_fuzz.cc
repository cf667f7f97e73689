// Fuzz harness of the DER tree: any bytes are validated and parsed.
//
// Invariants for any input:
//   - Parse succeeds exactly when Validate does;
//   - an accepted value re-encodes to EncodedSize bytes, and parsing that
//     encoding gives the same bytes again; input whose every length is in
//     its shortest form (the strict reader accepts it) re-encodes to itself;
//   - every node reads, and a decoded OBJECT IDENTIFIER is at most 32
//     characters; re-tagging a primitive child of the root whose content is
//     DER as SEQUENCE and back leaves the encoding as it was.
#include <cstdint>
#include <span>
#include <vector>

#include "certkit/der/der_tree.h"
#include "common/der/der.h"
#include "testing/fuzz_check.h"

namespace {

using velt::certkit::DerTree;
using velt::certkit::NodeValue;
using velt::certkit::TreeResult;

bool Strict(std::span<const uint8_t> in, int depth) {
  velt::der::Reader r(in);
  while (!r.empty()) {
    const auto e = r.ReadAny();
    if (!e) return false;
    if ((e->tag & velt::der::kConstructed) && (depth > 80 || !Strict(e->content, depth + 1))) {
      return false;
    }
  }
  return true;
}

void ReadAll(DerTree& tree, std::vector<uint32_t>& path) {
  NodeValue v;
  const TreeResult r = tree.Read(path, &v);
  if (r == TreeResult::kBadValue) return;  // an OID outside the limits
  VELT_FUZZ_CHECK(r == TreeResult::kOk);
  if (v.tag == velt::der::kOid) VELT_FUZZ_CHECK(v.value.size() <= 32);
  if (path.size() == DerTree::kMaxPath) return;
  for (uint32_t i = 0; i < v.children; ++i) {
    path.push_back(i);
    ReadAll(tree, path);
    path.pop_back();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  DerTree tree;
  const bool valid = DerTree::Validate(in);
  const TreeResult parsed = tree.Parse(in);
  VELT_FUZZ_CHECK((parsed == TreeResult::kOk) == valid);
  if (!valid) {
    VELT_FUZZ_CHECK(tree.empty());
    return 0;
  }
  const std::vector<uint8_t> out = tree.Encode();
  VELT_FUZZ_CHECK(out.size() == tree.EncodedSize());
  if (Strict(in, 0)) VELT_FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin(), in.end()));
  DerTree again;
  VELT_FUZZ_CHECK(again.Parse(out) == TreeResult::kOk);
  VELT_FUZZ_CHECK(again.Encode() == out);

  std::vector<uint32_t> path;
  ReadAll(tree, path);

  NodeValue root;
  if (tree.Read({}, &root) != TreeResult::kOk) return 0;  // a root OID outside the limits
  for (uint32_t i = 0; i < root.children && i < 64; ++i) {
    NodeValue child;
    const TreeResult r = tree.Read({i}, &child);
    if (r == TreeResult::kBadValue) continue;  // an OID outside the limits
    VELT_FUZZ_CHECK(r == TreeResult::kOk);
    if (child.tag & velt::der::kConstructed) continue;
    const std::vector<uint32_t> at = {i};
    // Content with longer length forms inside comes back shortest.
    const std::vector<uint8_t> encoded = tree.Encode(at);
    const auto header = velt::der::DecodeHeader(encoded, velt::der::Lengths::kAnyDefinite);
    if (!header || !Strict(std::span(encoded).subspan(header->header_size), 0)) continue;
    if (tree.Retag(at, 0x30) != TreeResult::kOk) continue;
    VELT_FUZZ_CHECK(tree.Retag(at, child.tag) == TreeResult::kOk);
    VELT_FUZZ_CHECK(tree.Encode() == out);
  }
  return 0;
}

// Fuzz harness of the DER reader: any bytes are walked element by element,
// nested elements entered recursively (depth-bounded here).
//
// Invariants for any input:
//   - a read element lies inside the input and its header re-encodes to the
//     same bytes (kMinimal: only shortest forms are accepted);
//   - a failed read leaves the cursor where it was;
//   - OBJECT IDENTIFIER texts the reader gives encode back to the same octets.
#include <cstdint>
#include <span>
#include <vector>

#include "common/der/der.h"
#include "testing/fuzz_check.h"

namespace {

void Walk(velt::der::Reader r, int depth) {
  while (!r.empty()) {
    const auto before = r.remaining();
    const auto e = r.ReadAny();
    if (!e) {
      VELT_FUZZ_CHECK(r.remaining().data() == before.data());
      VELT_FUZZ_CHECK(r.remaining().size() == before.size());
      return;
    }
    VELT_FUZZ_CHECK(e->whole.data() == before.data());
    VELT_FUZZ_CHECK(e->whole.size() <= before.size());
    std::vector<uint8_t> header;
    velt::der::AppendHeader(e->tag, e->content.size(), header);
    VELT_FUZZ_CHECK(header.size() + e->content.size() == e->whole.size());
    VELT_FUZZ_CHECK(std::equal(header.begin(), header.end(), e->whole.begin()));
    if (e->tag == velt::der::kOid) {
      if (const auto text = velt::der::OidText(e->content)) {
        const auto back = velt::der::OidContent(*text);
        VELT_FUZZ_CHECK(
            back && std::equal(back->begin(), back->end(), e->content.begin(), e->content.end()));
      }
    }
    if ((e->tag & velt::der::kConstructed) && depth < 32)
      Walk(velt::der::Reader(e->content), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk(velt::der::Reader(std::span<const uint8_t>(data, size)), 0);
  return 0;
}

// Fuzz harness of the node's routing of a blob it holds in a file: the input
// is written as the blob file, then BlobFileIsWhole and ReadBlobRouting read
// it, and ParseEnvelopeRouting reads the input as an envelope by itself.
//
// Input: one mode byte, then the blob. Mode bit 0 fixes the trailer's CRC
// before the file is written, so that whole blobs are common.
//
// Invariants for any file:
//   - BlobFileIsWhole is true exactly when the file has at least 12 bytes and
//     its last four are the CRC-32 of the rest (computed here in one piece);
//   - ReadBlobRouting throws velt::Error or gives a non-empty recipient, and
//     then the trailer's envelope length fits the file and ParseEnvelopeRouting
//     of those bytes gives the same routing;
//   - nothing but velt::Error escapes.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "platform/error.h"
#include "platform/files.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"
#include "tools/veltnode/blob_routing.h"

namespace {

const std::string& BlobPath() {
  static const velt::testing::TempDir dir;  // removed at exit
  static const std::string path = dir / "blob";
  return path;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool SameRouting(const velt::TBlobRouting& a, const velt::TBlobRouting& b) {
  return a.recipient == b.recipient && a.priority == b.priority;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> blob(data + 1, data + size);
  if ((data[0] & 1) != 0 && blob.size() >= velt::kBlobTrailerSize) {
    const uint32_t crc = velt::Crc32(blob.data(), blob.size() - 4);
    for (int i = 0; i < 4; ++i)
      blob[blob.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
  // Whole-file write without fsync: the file only needs to be readable here.
  {
    std::FILE* f = std::fopen(BlobPath().c_str(), "wb");
    VELT_FUZZ_CHECK(f != nullptr);
    VELT_FUZZ_CHECK(std::fwrite(blob.data(), 1, blob.size(), f) == blob.size());
    VELT_FUZZ_CHECK(std::fclose(f) == 0);
  }

  const bool whole =
      blob.size() >= velt::kBlobTrailerSize &&
      velt::Crc32(blob.data(), blob.size() - 4) == BigEndian32(blob.data() + blob.size() - 4);
  VELT_FUZZ_CHECK(velt::BlobFileIsWhole(BlobPath()) == whole);

  try {
    const velt::TBlobRouting routing = velt::ReadBlobRouting(BlobPath());
    VELT_FUZZ_CHECK(!routing.recipient.empty());
    VELT_FUZZ_CHECK(blob.size() >= velt::kBlobTrailerSize);
    const uint32_t envelope_size = BigEndian32(blob.data() + blob.size() - 8);
    VELT_FUZZ_CHECK(envelope_size > 0 && envelope_size <= blob.size() - velt::kBlobTrailerSize);
    const auto envelope = std::span<const uint8_t>(blob).subspan(
        blob.size() - velt::kBlobTrailerSize - envelope_size, envelope_size);
    VELT_FUZZ_CHECK(SameRouting(velt::ParseEnvelopeRouting(envelope), routing));
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(e.code() != 0);
  }

  try {
    const velt::TBlobRouting routing = velt::ParseEnvelopeRouting(blob);
    VELT_FUZZ_CHECK(!routing.recipient.empty());
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(e.code() != 0);
  }
  return 0;
}

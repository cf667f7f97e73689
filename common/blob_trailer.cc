#include "common/blob_trailer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/error.h"
#include "platform/files.h"

namespace velt {
namespace {

constexpr size_t kReadPiece = 1u << 20;

}  // namespace

BlobTrailer ReadBlobTrailer(std::span<const uint8_t> blob) {
  const uint8_t* t = blob.data() + blob.size() - kBlobTrailerSize;
  return {LoadBe32(t), LoadBe32(t + 4), LoadBe32(t + 8)};
}

void WriteBlobTrailer(const BlobTrailer& trailer, std::span<uint8_t, kBlobTrailerSize> out) {
  StoreBe32(out.data(), trailer.body_size);
  StoreBe32(out.data() + 4, trailer.envelope_size);
  StoreBe32(out.data() + 8, trailer.crc);
}

bool FileEndsWithItsCrc(const UniqueFd& file, uint64_t size, const std::string& path,
                        const std::function<bool()>& stop) {
  if (size < kBlobTrailerSize) return false;
  const uint64_t covered = size - 4;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, covered)));
  uint32_t crc = 0;
  for (uint64_t at = 0; at < covered;) {
    if (stop && stop()) throw Error(ECANCELED, "check of " + path + " stopped");
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), covered - at));
    ReadFileAt(file, at, std::span(piece.data(), n), path);
    crc = Crc32(std::span<const uint8_t>(piece.data(), n), crc);
    at += n;
  }
  uint8_t stored[4];
  ReadFileAt(file, covered, stored, path);
  return LoadBe32(stored) == crc;
}

}  // namespace velt

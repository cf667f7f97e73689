// The end of every message blob (storage/FORMAT.md): the trailer of three
// big-endian 32-bit words, body length B, envelope length A and the CRC-32
// of all bytes before the CRC; and the priority of a message whose envelope
// or file name gives none. The storage's blob, the service's check of a
// received raw file and the node's routing all read the layout from here.
// Stateless and thread-safe.
#ifndef VELT_COMMON_BLOB_TRAILER_H_
#define VELT_COMMON_BLOB_TRAILER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace velt {

inline constexpr size_t kBlobTrailerSize = 12;

// Priority of a message when nothing names one (0 lowest, 255 highest).
inline constexpr uint8_t kDefaultPriority = 5;

struct BlobTrailer {
  uint32_t body_size = 0;      // B
  uint32_t envelope_size = 0;  // A
  uint32_t crc = 0;            // CRC-32 of the blob's bytes before this word
};

// The trailer in the last kBlobTrailerSize bytes of `blob`.
// REQUIRES: blob.size() >= kBlobTrailerSize.
BlobTrailer ReadBlobTrailer(std::span<const uint8_t> blob);

// Writes `trailer` as the kBlobTrailerSize bytes at `out`.
void WriteBlobTrailer(const BlobTrailer& trailer, std::span<uint8_t, kBlobTrailerSize> out);

// True when the first `size` bytes of `file` are at least a trailer long and
// end with the CRC-32 of the bytes before their last four: the check that a
// blob received or spooled into a file is whole. Reads the file in pieces
// from its start, never the whole blob into memory. Throws velt::Error when
// the file cannot be read ("cannot read <path>: ..." with the errno) or
// holds fewer than `size` bytes (EIO, "file shorter than expected: <path>").
// `stop`, when given, is asked before every piece: when it says true the
// check ends with velt::Error ECANCELED (a worker told to terminate).
bool FileEndsWithItsCrc(const UniqueFd& file, uint64_t size, const std::string& path,
                        const std::function<bool()>& stop = {});

}  // namespace velt

#endif  // VELT_COMMON_BLOB_TRAILER_H_

// The blob file of an outgoing message written from its body in a file: the
// mapping's file, or a descriptor a client handed over. The body is read in
// pieces (deflated on the way when asked), followed by the envelope and the
// trailer with the CRC of everything before it, so that a body of any size
// is never held in memory and the queue adopts the file as it is.
//
// Runs on a worker: it touches only its arguments.
#ifndef VELT_SERVICE_COM_BODY_BLOB_H_
#define VELT_SERVICE_COM_BODY_BLOB_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace velt {

// What a blob file is made from. The body is `size` bytes of `fd` from its
// start, read with pread (the descriptor's position does not matter).
struct BodySource {
  const UniqueFd& fd;
  uint64_t size = 0;
  int deflate_level = 0;  // 0: the body as it is; 1..9: a zlib stream of it
};

// Writes blob file `path` (created, never replaced) from `body` and
// `envelope` (the envelope's bytes as the storage lays them out, without a
// trailer). Throws, leaving `path` to the caller to remove, when the body
// cannot be read whole (a source that shrank or grew while it was read
// included), when the stored body would not fit a blob, or when `stop`
// says so between pieces.
void WriteBlobFromBody(const BodySource& body, std::span<const uint8_t> envelope,
                       const std::string& path, const std::function<bool()>& stop);

// Makes the file at `body_path`, whose first `body_size` bytes are a body
// with CRC-32 `body_crc` (as its writer counted it), blob file `blob_path`:
// appends `envelope` and the trailer and renames it, without reading the
// body again. Throws, the file cut back to the body, when the file is not
// `body_size` bytes long or a write fails.
void FinishBlobInPlace(const std::string& body_path, uint64_t body_size, uint32_t body_crc,
                       std::span<const uint8_t> envelope, const std::string& blob_path);

// Undoes FinishBlobInPlace after it succeeded, for a put that does not go
// on: blob file `blob_path` is cut back to its body and named `body_path`
// again. Best effort: a blob that cannot be turned back is removed.
void UndoBlobInPlace(const std::string& blob_path, uint64_t body_size,
                     const std::string& body_path);

}  // namespace velt

#endif  // VELT_SERVICE_COM_BODY_BLOB_H_

// The message blob: body, envelope and a 12-byte trailer (body length B,
// envelope length A, CRC-32 of everything before the CRC, all big-endian),
// see storage/FORMAT.md. A MessageBlob holds one blob and the three flags of
// the message object (has body, has attributes, trailer valid) and
// implements its edits: replacing the body keeps the envelope, replacing the
// envelope keeps the body, loading checks the trailer.
//
// Invariant: the buffer is empty exactly when the trailer is not valid, and
// a non-empty buffer is at least B + A + 12 bytes long, so every read of
// the body or the envelope stays inside it.
//
// Failures throw velt::Error with a storage HRESULT (storage/storage_codes.h)
// as its code. A MessageBlob is a plain value used by one thread at a time.
#ifndef VELT_STORAGE_INTERNAL_MESSAGE_BLOB_H_
#define VELT_STORAGE_INTERNAL_MESSAGE_BLOB_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/blob_trailer.h"

namespace velt {

class MessageBlob {
 public:
  bool has_body() const { return has_body_; }
  bool has_attributes() const { return has_attributes_; }
  bool trailer_valid() const { return trailer_valid_; }
  // The whole blob; empty for a new or cleared object.
  std::span<const uint8_t> bytes() const { return buffer_; }

  // The body. Throws kStorageNoBody when there is none.
  std::span<const uint8_t> Body() const;
  // The envelope bytes (Windows-1251). Throws kStorageNoAttributes when
  // there are none.
  std::span<const uint8_t> Envelope() const;
  // The CRC stored in the trailer. Throws kStorageFailed when the trailer is
  // not valid.
  uint32_t Crc() const;

  // Replaces the body, keeps the envelope (if any), rewrites the trailer.
  // On failure the object is left empty.
  void SetBody(std::span<const uint8_t> body);
  // Replaces the envelope, keeps the body (if any), rewrites the trailer.
  // On failure the object is unchanged.
  void SetEnvelope(std::span<const uint8_t> envelope);
  // Loads a complete blob. A blob shorter than its trailer throws
  // kStorageBlobTooShort and changes nothing; a CRC that does not match
  // throws kStorageCrcMismatch, and lengths in the trailer that exceed the
  // blob throw kStorageBlobTooShort; both leave the object empty.
  void Load(std::span<const uint8_t> blob);
  // The same for a blob the caller gives up (no copy is made).
  void Load(std::vector<uint8_t>&& blob);
  // Back to the state of a new object.
  void Clear();

  // The trailer of a blob for the given body length, envelope length and
  // CRC, as it is written.
  static void WriteTrailer(uint8_t* out, uint32_t body_size, uint32_t envelope_size, uint32_t crc);

 private:
  // REQUIRES: buffer_.size() >= kBlobTrailerSize.
  BlobTrailer ReadTrailer() const { return ReadBlobTrailer(buffer_); }
  // Lays out body, envelope and trailer in buffer_ from scratch.
  void Assemble(std::span<const uint8_t> body, std::span<const uint8_t> envelope);

  std::vector<uint8_t> buffer_;
  bool has_body_ = false;
  bool has_attributes_ = false;
  bool trailer_valid_ = false;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_MESSAGE_BLOB_H_

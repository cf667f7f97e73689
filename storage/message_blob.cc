/*
 * Holds a message as one byte buffer: body, then envelope, then a 12-byte trailer with both
 * lengths and a CRC. Assemble rebuilds the buffer on every change, and SetBody and SetEnvelope
 * each keep the other part. Load takes an outside blob only once its size, CRC and lengths check
 * out. Three flags say which parts exist and whether the trailer can be read; Clear resets them
 * along with the buffer.
 */
#include "storage/internal/message_blob.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/crc32.h"
#include "platform/com/hresult.h"
#include "platform/error.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

std::string Hex32(uint32_t v) { return HResultHex(static_cast<HRESULT>(v)); }

}  // namespace

void MessageBlob::WriteTrailer(uint8_t* out, uint32_t body_size, uint32_t envelope_size,
                               uint32_t crc) {
  WriteBlobTrailer({body_size, envelope_size, crc},
                   std::span<uint8_t, kBlobTrailerSize>(out, kBlobTrailerSize));
}

std::span<const uint8_t> MessageBlob::Body() const {
  if (!has_body_) throw Error(kStorageNoBody, "Message has no body");
  return std::span<const uint8_t>(buffer_).first(ReadTrailer().body_size);
}

std::span<const uint8_t> MessageBlob::Envelope() const {
  if (!has_attributes_) throw Error(kStorageNoAttributes, "Message has no attributes");
  uint32_t size = ReadTrailer().envelope_size;
  // The envelope ends where the trailer begins: with a 100-byte body and a 50-byte envelope the
  // buffer is 162 bytes, and last(62).first(50) gives bytes 100 to 149.
  return std::span<const uint8_t>(buffer_).last(kBlobTrailerSize + size).first(size);
}

uint32_t MessageBlob::Crc() const {
  if (!trailer_valid_) throw Error(kStorageFailed, "Message has no valid trailer");
  return ReadTrailer().crc;
}

void MessageBlob::Assemble(std::span<const uint8_t> body, std::span<const uint8_t> envelope) {
  const uint64_t total = uint64_t{body.size()} + envelope.size() + kBlobTrailerSize;
  // Summed in 64 bits so the check itself cannot wrap; the trailer's 32-bit lengths bound the
  // blob.
  if (total > UINT32_MAX) {
    throw Error(kStorageFailed, "Message of " + std::to_string(total) +
                                    " bytes exceeds the 4 GiB a blob can describe");
  }
  // A fresh buffer: `body` or `envelope` may point into the current one.
  // Filled by appending, so that a large body is written once, not zeroed
  // first.
  std::vector<uint8_t> blob;
  blob.reserve(static_cast<size_t>(total));
  blob.insert(blob.end(), body.begin(), body.end());
  blob.insert(blob.end(), envelope.begin(), envelope.end());
  blob.resize(static_cast<size_t>(total));
  uint8_t* trailer = blob.data() + body.size() + envelope.size();
  const auto body_size = static_cast<uint32_t>(body.size());
  const auto envelope_size = static_cast<uint32_t>(envelope.size());
  // The CRC covers the two lengths: they go in first.
  WriteTrailer(trailer, body_size, envelope_size, 0);
  // The CRC runs over every byte but the last four, which are the CRC's own place.
  WriteTrailer(trailer, body_size, envelope_size, Crc32(blob.data(), blob.size() - 4));
  buffer_ = std::move(blob);
  trailer_valid_ = true;
}

void MessageBlob::SetBody(std::span<const uint8_t> body) {
  try {
    std::span<const uint8_t> envelope;
    if (has_attributes_) envelope = Envelope();
    Assemble(body, envelope);
    has_body_ = true;
  } catch (...) {
    // Any failure empties the object rather than leaving the old message.
    Clear();
    throw;
  }
}

void MessageBlob::SetEnvelope(std::span<const uint8_t> envelope) {
  std::span<const uint8_t> body;
  // The body is taken whenever the trailer is valid. Assemble replaces buffer_ only on success, so
  // a failure keeps the current message.
  if (trailer_valid_) body = std::span<const uint8_t>(buffer_).first(ReadTrailer().body_size);
  Assemble(body, envelope);
  has_attributes_ = true;
}

void MessageBlob::Load(std::span<const uint8_t> blob) {
  // Copied before anything is cleared: `blob` may be this object's own bytes.
  Load(std::vector<uint8_t>(blob.begin(), blob.end()));
}

void MessageBlob::Load(std::vector<uint8_t>&& blob) {
  // Checked before Clear, so a blob too short to hold a trailer leaves the current message in
  // place.
  if (blob.size() < kBlobTrailerSize) {
    throw Error(kStorageBlobTooShort, "Message blob of " + std::to_string(blob.size()) +
                                          " bytes is shorter than its 12-byte trailer");
  }
  Clear();
  buffer_ = std::move(blob);
  const BlobTrailer trailer = ReadTrailer();
  const uint32_t crc = Crc32(buffer_.data(), buffer_.size() - 4);
  if (crc != trailer.crc) {
    Clear();
    throw Error(kStorageCrcMismatch, "Message blob CRC " + Hex32(trailer.crc) +
                                         " does not match its contents (" + Hex32(crc) + ")");
  }
  // Extra bytes beyond what the lengths describe are accepted: the body is read from the front and
  // the envelope from just before the trailer.
  const uint64_t described = uint64_t{trailer.body_size} + trailer.envelope_size + kBlobTrailerSize;
  if (described > buffer_.size()) {
    const size_t size = buffer_.size();
    Clear();
    throw Error(kStorageBlobTooShort, "Message blob trailer describes " +
                                          std::to_string(described) + " bytes, the blob has " +
                                          std::to_string(size));
  }
  // The lengths are tested as signed, so a length of 0x80000000 or more reads as negative and
  // marks that part absent.
  has_body_ = static_cast<int32_t>(trailer.body_size) > 0;
  has_attributes_ = static_cast<int32_t>(trailer.envelope_size) > 0;
  trailer_valid_ = true;
}

void MessageBlob::Clear() {
  // Swapping with an empty vector releases the buffer's memory, which clear() would keep.
  std::vector<uint8_t>().swap(buffer_);
  has_body_ = false;
  has_attributes_ = false;
  trailer_valid_ = false;
}

}  // namespace velt

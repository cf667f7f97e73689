/*
 * Reads what the node needs from a message blob file without loading the whole blob.
 * ReadBlobRouting opens the file, reads the fixed-size trailer at its end and takes the envelope
 * length from it. It checks that length against the file and a size limit, reads exactly those
 * bytes from just before the trailer, and hands them to ParseEnvelopeRouting. That function
 * converts the Windows-1251 text to UTF-8, parses it as XML and pulls out the recipient and
 * priority. BlobFileIsWhole shares the same open and size helpers and leaves the CRC check to
 * FileEndsWithItsCrc.
 */
#include "tools/veltnode/blob_routing.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "common/blob_trailer.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "platform/unique_fd.h"

namespace velt {
namespace {

// Envelopes are small; anything larger is not one the node will parse.
constexpr uint32_t kMaxEnvelopeBytes = 1u << 20;

// O_CLOEXEC keeps the descriptor out of any process the node starts; failure throws with errno and
// the path.
UniqueFd OpenBlob(const std::string& path) {
  UniqueFd file = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file) ThrowErrno("cannot open", path);
  return file;
}

uint64_t SizeOf(const UniqueFd& file, const std::string& path) {
  std::optional<uint64_t> size = file.Size();
  if (!size) ThrowErrno("cannot stat", path);
  return *size;
}

}  // namespace

TBlobRouting ParseEnvelopeRouting(std::span<const uint8_t> envelope) {
  // The bytes are converted first, so the parser is told the encoding is UTF-8 rather than left to
  // detect it.
  std::string utf8 = Cp1251ToUtf8(
      std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw Error(EINVAL, std::string("envelope does not parse: ") + parsed.description());
  // Missing elements give empty pugi nodes whose child_value is "", so an absent header or
  // recipient both end in the throw below.
  pugi::xml_node header = doc.child("message").child("header");
  TBlobRouting routing;
  routing.recipient = header.child("recipient").child_value();
  if (routing.recipient.empty()) throw Error(EINVAL, "envelope names no recipient");
  std::string_view priority = header.child("priority").child_value();
  unsigned value = 0;
  // Anything but a whole decimal number up to 255 leaves the default. "7" gives 7. "300", "7x", "
  // 7", "-1" and "" all keep the default.
  auto [end, ec] = std::from_chars(priority.data(), priority.data() + priority.size(), value);
  if (!priority.empty() && ec == std::errc() && end == priority.data() + priority.size() &&
      value <= 255) {
    routing.priority = static_cast<uint8_t>(value);
  }
  return routing;
}

TBlobRouting ReadBlobRouting(const std::string& path) {
  UniqueFd file = OpenBlob(path);
  uint64_t size = SizeOf(file, path);
  // Checked before any subtraction, so size - kBlobTrailerSize cannot wrap around.
  if (size < kBlobTrailerSize) throw Error(EINVAL, "blob shorter than its trailer: " + path);
  uint8_t trailer[kBlobTrailerSize];
  ReadFileAt(file, size - kBlobTrailerSize, trailer, path);
  uint32_t envelope_size = ReadBlobTrailer(trailer).envelope_size;
  // The envelope is the A bytes right before the trailer.
  if (envelope_size == 0) throw Error(EINVAL, "blob has no envelope: " + path);
  // Compared against the bytes left before the trailer, so nothing is added that could overflow.
  // With a 12-byte trailer, a 50-byte file leaves 38 bytes, and a length of 40 is refused.
  if (envelope_size > size - kBlobTrailerSize) {
    throw Error(EINVAL, "envelope length " + std::to_string(envelope_size) +
                            " does not fit the blob: " + path);
  }
  if (envelope_size > kMaxEnvelopeBytes) {
    throw Error(EINVAL, "envelope length " + std::to_string(envelope_size) +
                            " is above the node's limit of " + std::to_string(kMaxEnvelopeBytes) +
                            " bytes: " + path);
  }
  // Both length checks above come before this allocation, so a corrupt trailer cannot make it
  // large.
  std::vector<uint8_t> envelope(envelope_size);
  ReadFileAt(file, size - kBlobTrailerSize - envelope_size, envelope, path);
  return ParseEnvelopeRouting(envelope);
}

bool BlobFileIsWhole(const std::string& path) {
  UniqueFd file = OpenBlob(path);
  return FileEndsWithItsCrc(file, SizeOf(file, path), path);
}

}  // namespace velt

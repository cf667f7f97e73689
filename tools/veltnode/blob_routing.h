// What the node needs to know about a message blob it holds in a file: is
// it whole (the trailer's CRC matches), and where does it go (the recipient
// and the priority of its envelope). The blob is
//
//   body (B bytes) | envelope (A bytes, Windows-1251 XML) | B | A | CRC
//
// with B, A and the CRC-32 of everything before it as big-endian 32-bit
// words. The node reads only the trailer and the envelope, never the whole
// blob into memory, and checks every length against the file before using
// it. Stateless and thread-safe; failures throw velt::Error.
#ifndef VELT_TOOLS_VELTNODE_BLOB_ROUTING_H_
#define VELT_TOOLS_VELTNODE_BLOB_ROUTING_H_

#include <cstdint>
#include <span>
#include <string>

#include "common/blob_trailer.h"

namespace velt {

struct TBlobRouting {
  std::string recipient;                // text of message/header/recipient, UTF-8
  uint8_t priority = kDefaultPriority;  // message/header/priority; 5 when not a number 0-255
};

// Routing of an envelope given as its Windows-1251 bytes. Throws when the
// text does not convert or parse, or names no recipient.
TBlobRouting ParseEnvelopeRouting(std::span<const uint8_t> envelope);

// Routing of the blob in the file at `path`. Throws when the trailer's
// envelope length does not fit in the file, and as ParseEnvelopeRouting.
TBlobRouting ReadBlobRouting(const std::string& path);

// True when the file at `path` is at least 12 bytes long and its last four
// bytes are the big-endian CRC-32 of all bytes before them. Reads the file
// in pieces. Throws when it cannot be read.
bool BlobFileIsWhole(const std::string& path);

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_BLOB_ROUTING_H_

/*
 * Reads and writes a fixed, caller-owned byte span at a signed position that Seek may set to any
 * value; Read and Write reject a position outside the span, then memcpy and advance.
 */
#include "service/protocol/mem_buffer_stream.h"

#include <algorithm>
#include <cstring>

namespace velt {

size_t TMemBufferStream::Read(void* buffer, size_t count) {
  if (position_ < 0 || position_ >= size()) return 0;
  // With size 10, position 7 and count 5, three bytes are copied and the position becomes 10.
  size_t n = std::min(count, static_cast<size_t>(size() - position_));
  if (n > 0) std::memcpy(buffer, range_.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

size_t TMemBufferStream::Write(const void* buffer, size_t count) {
  // Compared without forming position_ + count, which could overflow.
  if (position_ < 0 || position_ > size() || count > static_cast<size_t>(size() - position_)) {
    // At position 8 of 10 bytes, a count of 4 exceeds the 2 left, so nothing is written.
    return 0;
  }
  if (count > 0) std::memcpy(range_.data() + position_, buffer, count);
  position_ += static_cast<int64_t>(count);
  return count;
}

int64_t TMemBufferStream::Seek(int64_t offset, Origin origin) {
  // Unchecked by design; the sum wraps instead of overflowing.
  auto base = origin == Origin::kBeginning ? uint64_t{0}
              : origin == Origin::kCurrent ? static_cast<uint64_t>(position_)
                                           : static_cast<uint64_t>(size());
  position_ = static_cast<int64_t>(base + static_cast<uint64_t>(offset));
  return position_;
}

}  // namespace velt

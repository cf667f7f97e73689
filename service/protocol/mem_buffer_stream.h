// A stream over a memory range the caller owns (pointer and length). It never
// reallocates: a read copies from the position up to the end of the range, a
// write succeeds only when it fits entirely inside the range (otherwise
// nothing is written and 0 is returned), a seek sets the position without any
// check, and setting the size does nothing. Not thread-safe; the range must
// outlive the stream.
#ifndef VELT_SERVICE_PROTOCOL_MEM_BUFFER_STREAM_H_
#define VELT_SERVICE_PROTOCOL_MEM_BUFFER_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace velt {

class TMemBufferStream {
 public:
  enum class Origin { kBeginning, kCurrent, kEnd };

  explicit TMemBufferStream(std::span<uint8_t> range) : range_(range) {}
  TMemBufferStream(void* data, size_t size) : range_(static_cast<uint8_t*>(data), size) {}

  // Copies min(count, bytes left) bytes and advances; 0 at or beyond the end
  // (or before the start).
  size_t Read(void* buffer, size_t count);
  // Copies all `count` bytes and advances, or writes nothing and returns 0
  // when they do not fit between the position and the end of the range.
  size_t Write(const void* buffer, size_t count);
  // New position from the start, the position or the end; not checked.
  int64_t Seek(int64_t offset, Origin origin);
  // The range cannot grow or shrink.
  void SetSize(int64_t) {}

  int64_t position() const { return position_; }
  int64_t size() const { return static_cast<int64_t>(range_.size()); }

 private:
  std::span<uint8_t> range_;
  int64_t position_ = 0;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_MEM_BUFFER_STREAM_H_

#include "tools/veltnode/blob_routing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "common/crc32.h"
#include "platform/error.h"
#include "platform/text_encoding.h"

namespace velt {
namespace {

// Envelopes are small; anything larger is not one the node will parse.
constexpr uint32_t kMaxEnvelopeBytes = 1u << 20;
constexpr size_t kReadPiece = 1u << 20;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class FileReader {
 public:
  explicit FileReader(const std::string& path) : path_(path) {
    fd_ = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd_ < 0) ThrowErrno("cannot open", path);
  }
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  uint64_t Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowErrno("cannot stat", path_);
    return static_cast<uint64_t>(st.st_size);
  }
  // Exactly out.size() bytes from `offset`; throws on a short file.
  void ReadAt(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = RetryOnEintr([&] {
        return ::pread(fd_, out.data() + done, out.size() - done,
                       static_cast<off_t>(offset + done));
      });
      if (n < 0) ThrowErrno("cannot read", path_);
      if (n == 0) throw Error(EIO, "file shorter than expected: " + path_);
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

TBlobRouting ParseEnvelopeRouting(std::span<const uint8_t> envelope) {
  std::string utf8 = Cp1251ToUtf8(
      std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw Error(EINVAL, std::string("envelope does not parse: ") + parsed.description());
  pugi::xml_node header = doc.child("message").child("header");
  TBlobRouting routing;
  routing.recipient = header.child("recipient").child_value();
  if (routing.recipient.empty()) throw Error(EINVAL, "envelope names no recipient");
  std::string_view priority = header.child("priority").child_value();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(priority.data(), priority.data() + priority.size(), value);
  if (!priority.empty() && ec == std::errc() && end == priority.data() + priority.size() &&
      value <= 255) {
    routing.priority = static_cast<uint8_t>(value);
  }
  return routing;
}

TBlobRouting ReadBlobRouting(const std::string& path) {
  FileReader file(path);
  uint64_t size = file.Size();
  if (size < kBlobTrailerBytes) throw Error(EINVAL, "blob shorter than its trailer: " + path);
  uint8_t trailer[kBlobTrailerBytes];
  file.ReadAt(size - kBlobTrailerBytes, trailer);
  uint32_t envelope_size = BigEndian32(trailer + 4);
  // The envelope is the A bytes right before the trailer.
  if (envelope_size == 0) throw Error(EINVAL, "blob has no envelope: " + path);
  if (envelope_size > size - kBlobTrailerBytes || envelope_size > kMaxEnvelopeBytes) {
    throw Error(EINVAL, "envelope length " + std::to_string(envelope_size) +
                            " does not fit the blob: " + path);
  }
  std::vector<uint8_t> envelope(envelope_size);
  file.ReadAt(size - kBlobTrailerBytes - envelope_size, envelope);
  return ParseEnvelopeRouting(envelope);
}

bool BlobFileIsWhole(const std::string& path) {
  FileReader file(path);
  uint64_t size = file.Size();
  if (size < kBlobTrailerBytes) return false;
  uint64_t covered = size - 4;
  std::vector<uint8_t> piece(kReadPiece);
  uint32_t crc = 0;
  for (uint64_t at = 0; at < covered;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), covered - at));
    file.ReadAt(at, std::span(piece.data(), n));
    crc = Crc32(std::span<const uint8_t>(piece.data(), n), crc);
    at += n;
  }
  uint8_t stored[4];
  file.ReadAt(covered, stored);
  return BigEndian32(stored) == crc;
}

}  // namespace velt

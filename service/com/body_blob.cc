/*
 * Builds a blob file laid out as body, then envelope, then a trailer that holds both lengths and a
 * CRC-32 of everything before it. It does this either by streaming a body from a descriptor or by
 * appending to a file that already holds the body. BlobOut owns the output descriptor and keeps a
 * running CRC over every byte written, along with the count of stored body bytes. When a level is
 * given, Deflater sits between the pieces read and BlobOut::Body. WriteBlobFromBody reads with
 * pread and checks that the source neither shrank nor grew. FinishBlobInPlace adds the tail to an
 * existing body file, and UndoBlobInPlace removes it.
 */
#include "service/com/body_blob.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/blob_trailer.h"
#include "common/crc32.h"
#include "platform/error.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

// Pieces in which the body is read: large enough that a piece costs little
// besides its bytes, small enough to be nothing beside a body.
constexpr size_t kPiece = size_t{1} << 20;
// A blob describes its body with 32 bits.
constexpr uint64_t kMaxStoredBody = UINT32_MAX;

[[noreturn]] void Stopped() { throw Error(ECANCELED, "the put was stopped"); }

[[noreturn]] void TooLarge() {
  throw Error(kErrBadBufferSize, ServiceErrorText(kErrBadBufferSize) +
                                     ": тело сообщения больше, чем вмещает сообщение очереди");
}

// The blob file as it is written: the CRC of what went in and the body's
// stored length.
class BlobOut {
 public:
  explicit BlobOut(const std::string& path)
      : path_(path), fd_(UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640)) {
    if (!fd_) ThrowErrno("cannot create", path);
  }
  // A file that holds the body already, positioned at its end.
  BlobOut(const std::string& path, UniqueFd fd, uint32_t body_crc, uint64_t body_size)
      : path_(path), fd_(std::move(fd)), crc_(body_crc), body_(body_size) {}
  // Counts the bytes actually stored, which after deflate differ from the source size, and refuses
  // once they no longer fit the trailer's 32-bit body length.
  void Body(std::span<const uint8_t> bytes) {
    body_ += bytes.size();
    if (body_ > kMaxStoredBody) TooLarge();
    Write(bytes);
  }
  void Write(std::span<const uint8_t> bytes) {
    crc_ = Crc32(bytes, crc_);
    if (!fd_.WriteAll(bytes)) ThrowErrno("cannot write", path_);
  }
  void Finish(std::span<const uint8_t> envelope) {
    // The whole file, trailer included, must also fit 32 bits. For example, a body of UINT32_MAX -
    // 10 bytes leaves no room for the envelope.
    if (body_ + envelope.size() + kBlobTrailerSize > UINT32_MAX) TooLarge();
    Write(envelope);
    BlobTrailer trailer{static_cast<uint32_t>(body_), static_cast<uint32_t>(envelope.size()), 0};
    uint8_t tail[kBlobTrailerSize];
    // The trailer is serialized first with crc 0 only to obtain its leading bytes. Its last 4
    // bytes are the CRC field, so the CRC continues crc_ over the rest, and the trailer is then
    // serialized again with the CRC filled in.
    WriteBlobTrailer(trailer, std::span<uint8_t, kBlobTrailerSize>(tail));
    trailer.crc = Crc32(std::span<const uint8_t>(tail, kBlobTrailerSize - 4), crc_);
    WriteBlobTrailer(trailer, std::span<uint8_t, kBlobTrailerSize>(tail));
    if (!fd_.WriteAll(tail)) ThrowErrno("cannot write", path_);
    // The close result is checked so that a failure reported at close still fails the write.
    if (!fd_.Close()) ThrowErrno("cannot close", path_);
  }

 private:
  const std::string& path_;
  UniqueFd fd_;
  uint32_t crc_ = 0;
  uint64_t body_ = 0;
};

// The deflate stream in front of the blob, in the zlib format compress2
// writes, so that the reader inflates it as it inflates a small body.
class Deflater {
 public:
  explicit Deflater(int level) {
    if (::deflateInit(&z_, level) != Z_OK)
      throw Error(kErrUnformalized, "Ошибка сжатия тела сообщения: deflateInit");
  }
  ~Deflater() { ::deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Run(std::span<const uint8_t> in, bool last, BlobOut& out) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
      z_.next_out = chunk_.data();
      z_.avail_out = static_cast<uInt>(chunk_.size());
      // With Z_NO_FLUSH zlib may keep input back. Z_FINISH on the last piece makes it emit
      // everything, ending with Z_STREAM_END.
      rc = ::deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR)
        throw Error(kErrUnformalized, "Ошибка сжатия тела сообщения: " + std::to_string(rc));
      out.Body(std::span<const uint8_t>(chunk_).first(chunk_.size() - z_.avail_out));
    } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
  }

 private:
  z_stream z_{};
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 * 1024);
};

}  // namespace

void WriteBlobFromBody(const BodySource& body, std::span<const uint8_t> envelope,
                       const std::string& path, const std::function<bool()>& stop) {
  // A piece goes into avail_in, which is a uInt, so the piece size must fit it.
  static_assert(kPiece <= std::numeric_limits<uInt>::max());
  if (body.size > kMaxStoredBody) TooLarge();
  BlobOut out(path);
  std::optional<Deflater> deflater;
  if (body.deflate_level > 0) deflater.emplace(body.deflate_level);
  // Sized min(1 MiB, body size): a 300-byte body allocates 300 bytes, while a 5 MiB body reuses
  // one 1 MiB buffer five times.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPiece, body.size)));
  // An empty body never comes here: a put refuses it first.
  for (uint64_t done = 0; done < body.size;) {
    if (stop && stop()) Stopped();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), body.size - done));
    ssize_t got = 0;
    // pread may return fewer bytes than asked, so the loop fills the piece, retries on EINTR, and
    // treats 0 as the file ending before the announced size.
    while (static_cast<size_t>(got) < want) {
      const ssize_t n = ::pread(body.fd.get(), piece.data() + got, want - static_cast<size_t>(got),
                                static_cast<off_t>(done) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw Error(kErrUnformalized,
                    std::string("Ошибка чтения тела сообщения: ") + std::strerror(errno));
      if (n == 0)
        throw Error(kErrUnformalized, "Тело сообщения стало короче во время чтения: прочитано " +
                                          std::to_string(done + static_cast<uint64_t>(got)) +
                                          " байт из " + std::to_string(body.size));
      got += n;
    }
    done += static_cast<uint64_t>(got);
    const std::span<const uint8_t> bytes(piece.data(), static_cast<size_t>(got));
    if (deflater)
      deflater->Run(bytes, done == body.size, out);
    else
      out.Body(bytes);
  }
  // Bytes beyond the announced size mean the body changed while it was read.
  uint8_t more = 0;
  ssize_t beyond = 0;
  // Tries to read one byte at offset body.size; any byte there means the source grew after its
  // size was taken.
  do beyond = ::pread(body.fd.get(), &more, 1, static_cast<off_t>(body.size));
  while (beyond < 0 && errno == EINTR);
  if (beyond < 0)
    throw Error(kErrUnformalized,
                std::string("Ошибка чтения тела сообщения: ") + std::strerror(errno));
  if (beyond > 0)
    throw Error(kErrUnformalized, "Тело сообщения изменилось во время чтения: оно длиннее " +
                                      std::to_string(body.size) + " байт");
  // Checked once more after the last piece, so a stop that comes during the final piece still
  // prevents the envelope and trailer.
  if (stop && stop()) Stopped();
  out.Finish(envelope);
}

void FinishBlobInPlace(const std::string& body_path, uint64_t body_size, uint32_t body_crc,
                       std::span<const uint8_t> envelope, const std::string& blob_path) {
  if (body_size > kMaxStoredBody) TooLarge();
  UniqueFd fd = UniqueFd::Open(body_path, O_WRONLY | O_CLOEXEC);
  if (!fd) ThrowErrno("cannot open", body_path);
  // The size must match exactly, because body_crc covers only body_size bytes; any other length
  // would make the trailer's CRC wrong.
  const std::optional<uint64_t> size = fd.Size();
  if (!size) ThrowErrno("cannot stat", body_path);
  if (*size != body_size)
    throw Error(kErrUnformalized,
                "Тело сообщения изменилось после записи: " + std::to_string(*size) +
                    " байт вместо " + std::to_string(body_size));
  if (!fd.Seek(body_size)) ThrowErrno("cannot seek", body_path);
  // A second descriptor is opened before fd moves into BlobOut, which closes fd in Finish. It
  // stays available to truncate on failure; if it cannot be opened, no cut back is attempted.
  UniqueFd cut_back = UniqueFd::Open(body_path, O_WRONLY | O_CLOEXEC);
  try {
    BlobOut(body_path, std::move(fd), body_crc, body_size).Finish(envelope);
    if (::rename(body_path.c_str(), blob_path.c_str()) != 0) ThrowErrno("cannot rename", body_path);
  } catch (...) {
    // The body stays as it was written, for another put.
    if (cut_back) (void)cut_back.Truncate(body_size);
    throw;
  }
}

void UndoBlobInPlace(const std::string& blob_path, uint64_t body_size,
                     const std::string& body_path) {
  UniqueFd fd = UniqueFd::Open(blob_path, O_WRONLY | O_CLOEXEC);
  if (!fd) return;  // not made, or taken already
  // If the blob cannot be cut back or renamed back, it is unlinked so that a half-undone blob does
  // not stay under blob_path.
  if (!fd.Truncate(body_size) || ::rename(blob_path.c_str(), body_path.c_str()) != 0)
    ::unlink(blob_path.c_str());
}

}  // namespace velt

#include "service/com/velt_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "common/crc32.h"
#include "common/message_id.h"
#include "platform/com/guid.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

constexpr const char* kClosingText = "The service is being closed. Please, wait.";
constexpr size_t kDeflateChunk = 64 * 1024;

[[noreturn]] void Fail(int code) { throw Error(code, ServiceErrorText(code)); }

[[noreturn]] void OutOfSequence(const std::string& text) { throw Error(kErrUnformalized, text); }

// The bytes of an array argument that must be present and not empty.
const ByteArray& Required(const ByteArray* data, int no_array, int empty) {
  if (data == nullptr) Fail(no_array);
  if (data->empty()) Fail(empty);
  return *data;
}

// The whole file as bytes, read straight into the array (bodies may be large).
ByteArray LoadFile(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) ThrowErrno("cannot open", path);
  const std::optional<uint64_t> size = fd.Size();
  if (!size) ThrowErrno("cannot read the size of", path);
  ByteArray bytes(*size);
  const ssize_t n = fd.ReadExactly(bytes);
  if (n < 0) ThrowErrno("cannot read", path);
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace

// One per object between EnterMessageMapping and LeaveMessageMapping. Not
// movable: the deflate stream points at itself.
struct TVeltMessage::Mapping {
  int64_t written = 0;  // bytes accepted by WriteMessageBuffMapping
  // What went into the write sequence's file: its CRC-32 (as a blob counts
  // it) and length, so that a put can make the file the blob in place.
  uint32_t file_crc = 0;
  uint64_t file_bytes = 0;
  int64_t remaining = 0;  // write: the announced size; read: bytes not yet read
  int64_t offset = 0;     // the next block to read
  std::string path;
  bool for_write = false;

  // Write sequence: the file and, when compressing, the deflate stream in
  // front of it; both are gone once SetMsgDataEx finished them.
  UniqueFd file;
  z_stream zs{};
  bool deflating = false;

  // Read sequence: the file, read a block at a time while `reading`.
  bool reading = false;
  UniqueFd reader;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    EndDeflate();
    Unmap();
  }

  void EndDeflate() {
    if (deflating) ::deflateEnd(&zs);
    deflating = false;
  }
  void Unmap() {
    reader.reset();
    reading = false;
  }

  void WriteFile(std::span<const uint8_t> bytes) {
    if (!file.WriteAll(bytes)) ThrowErrno("cannot write", path);
    file_crc = Crc32(bytes, file_crc);
    file_bytes += bytes.size();
  }

  // Runs `bytes` through the deflate stream into the file; Z_FINISH ends
  // the stream.
  void Deflate(std::span<const uint8_t> bytes, int flush) {
    ByteArray out(kDeflateChunk);
    do {
      const size_t part = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<Bytef*>(bytes.data());
      zs.avail_in = static_cast<uInt>(part);
      bytes = bytes.subspan(part);
      const int part_flush = bytes.empty() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = ::deflate(&zs, part_flush);
        if (rc == Z_STREAM_ERROR) throw Error(rc, "cannot compress into " + path);
        WriteFile(std::span<const uint8_t>(out).first(out.size() - zs.avail_out));
      } while (zs.avail_out == 0 || (part_flush == Z_FINISH && rc != Z_STREAM_END));
    } while (!bytes.empty());
  }
};

TVeltMessage::TVeltMessage(const TLocalDSInfo& info) : info_(info) {
  props_.MsgUUID = NewMessageId();
  props_.CreateTime = LocalTimeText();
}

TVeltMessage::~TVeltMessage() {
  if (held_) held_->Change(counted_, 0);
  // The object's files go with it: nobody else knows their names. The
  // service's start sweeps what a crash left.
  if (mapping_ && !mapping_->path.empty()) ::unlink(mapping_->path.c_str());
  if (!temp_body_file_.empty()) ::unlink(temp_body_file_.c_str());
}

void TVeltMessage::CheckNotClosing() const {
  if (info_.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

uint64_t TVeltMessage::RouteBytes() const {
  uint64_t bytes = 0;
  for (const std::string& line : route_) bytes += line.size();
  return bytes;
}

void TVeltMessage::Recount(uint64_t bytes) {
  if (held_) held_->Change(counted_, bytes);
  counted_ = bytes;
}

void TVeltMessage::SetHeldBytes(std::shared_ptr<HeldBytes> held) {
  if (held_) held_->Change(counted_, 0);
  held_ = std::move(held);
  if (held_) held_->Add(counted_);
}

void TVeltMessage::SetMsgData(const ByteArray* data) {
  CheckNotClosing();
  const ByteArray& bytes = Required(data, kErrEmptyParameter, kErrEmptyParameterLength);
  Recount(bytes.size() + external_sign_.size() + RouteBytes());
  body_ = bytes;
  body_file_.clear();
}

std::optional<ByteArray> TVeltMessage::GetMsgData() {
  CheckNotClosing();
  if (!body_file_.empty()) {
    body_ = LoadFile(body_file_);
    body_file_.clear();
  }
  if (!temp_body_file_.empty() && FileExists(temp_body_file_)) {
    body_ = LoadFile(temp_body_file_);
    // In memory now: the file has served (a read sequence over it would
    // find it gone, as after ReleaseReadSession).
    ::unlink(temp_body_file_.c_str());
    temp_body_file_.clear();
  }
  ByteArray body = std::exchange(body_, ByteArray());
  Recount(external_sign_.size() + RouteBytes());
  if (body.empty()) return std::nullopt;
  return body;
}

uint64_t TVeltMessage::BodySize() const {
  struct stat st;
  if (!body_file_.empty() && ::stat(body_file_.c_str(), &st) == 0)
    return static_cast<uint64_t>(st.st_size);
  if (!temp_body_file_.empty() && ::stat(temp_body_file_.c_str(), &st) == 0)
    return static_cast<uint64_t>(st.st_size);
  return body_.size();
}

void TVeltMessage::SetExternalSing(const ByteArray* data) {
  CheckNotClosing();
  const ByteArray& bytes = Required(data, kErrEmptyParameter, kErrEmptyParameterLength);
  Recount(body_.size() + bytes.size() + RouteBytes());
  external_sign_ = bytes;
}

std::optional<ByteArray> TVeltMessage::GetExternalSing() const {
  CheckNotClosing();
  if (external_sign_.empty()) return std::nullopt;
  return external_sign_;
}

void TVeltMessage::SetRouteInfo(const ByteArray* data) {
  CheckNotClosing();
  const ByteArray& bytes = Required(data, kErrEmptyParameter, kErrEmptyParameterLength);
  // A break after the last line ends it; it does not open an empty one.
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '\r' || c == '\n') {
      lines.push_back(std::exchange(line, std::string()));
      open = false;
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
      open = true;
    }
  }
  if (open) lines.push_back(std::move(line));
  uint64_t route_bytes = 0;
  for (const std::string& l : lines) route_bytes += l.size();
  Recount(body_.size() + external_sign_.size() + route_bytes);
  route_ = std::move(lines);
}

std::optional<StringArray> TVeltMessage::GetRouteInfo() const {
  CheckNotClosing();
  if (route_.empty()) return std::nullopt;
  return route_;
}

void TVeltMessage::EnterMessageMapping(int64_t buffer_size) {
  if (mapping_) OutOfSequence("a message mapping is already open; call LeaveMessageMapping first");
  if (buffer_size < 0) Fail(kErrBadBufferSize);
  if (buffer_size > FreeSpace(info_.home())) Fail(kErrNoDiskSpace);
  const std::string temp_dir = JoinPath(info_.home(), "Temp");
  MakeDirectories(temp_dir);

  auto mapping = std::make_unique<Mapping>();
  mapping->remaining = buffer_size;
  if (buffer_size == 0) {
    // Opens a read sequence over the body file the delivery object left.
    mapping->path = temp_body_file_;
    mapping_ = std::move(mapping);
    return;
  }
  mapping->for_write = true;
  mapping->path = JoinPath(temp_dir, GuidToString(NewGuid()));
  mapping->file =
      UniqueFd::Open(mapping->path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0640);
  if (!mapping->file) ThrowErrno("cannot create", mapping->path);
  if (props_.Compressed != 0) {
    // The zlib format, as compress2 writes it, so that the reader inflates
    // a large body exactly as a small one.
    if (::deflateInit(&mapping->zs, Z_BEST_COMPRESSION) != Z_OK) {
      ::unlink(mapping->path.c_str());
      throw Error(kErrUnformalized, "cannot start compressing into " + mapping->path);
    }
    mapping->deflating = true;
  }
  huge_ = true;
  mapping_ = std::move(mapping);
}

void TVeltMessage::WriteMessageBuffMapping(const ByteArray* buff) {
  const ByteArray& bytes = Required(buff, kErrMarshaling, kErrBadBufferSize);
  if (!mapping_ || !mapping_->file)
    OutOfSequence("no message file is open for writing; call EnterMessageMapping with the size");
  // The announced size is what the free space was checked against.
  if (static_cast<uint64_t>(mapping_->written) + bytes.size() >
      static_cast<uint64_t>(mapping_->remaining))
    throw Error(kErrBadBufferSize, ServiceErrorText(kErrBadBufferSize) +
                                       ": больше объявленного размера " +
                                       std::to_string(mapping_->remaining) + " байт");
  if (mapping_->deflating)
    mapping_->Deflate(bytes, Z_NO_FLUSH);
  else
    mapping_->WriteFile(bytes);
  mapping_->written += static_cast<int64_t>(bytes.size());
}

void TVeltMessage::SetMsgDataEx() {
  CheckNotClosing();
  if (!mapping_) OutOfSequence("no message mapping is open; call EnterMessageMapping first");
  body_.clear();
  Recount(external_sign_.size() + RouteBytes());
  if (mapping_->path.empty() || !FileExists(mapping_->path)) Fail(kErrTempFileMissing);
  huge_ = true;
  if (mapping_->deflating) {
    mapping_->Deflate({}, Z_FINISH);
    mapping_->EndDeflate();
  }
  if (mapping_->file && !mapping_->file.Close()) ThrowErrno("cannot close", mapping_->path);
  // Left in its file: a put streams it from there, however large it is.
  body_file_ = mapping_->path;
  body_file_crc_ = {mapping_->file_crc, mapping_->file_bytes};
}

int64_t TVeltMessage::EnterReadSession() {
  if (!mapping_ || mapping_->for_write)
    OutOfSequence("no message mapping is open for reading; call EnterMessageMapping(0) first");
  Mapping& m = *mapping_;
  m.Unmap();
  if (m.path.empty()) Fail(kErrTempFileMissing);
  UniqueFd fd = UniqueFd::Open(m.path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOENT) Fail(kErrTempFileMissing);
    ThrowErrno("cannot open", m.path);
  }
  const std::optional<uint64_t> file_size = fd.Size();
  if (!file_size) ThrowErrno("cannot read the size of", m.path);
  if (*file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw Error(EFBIG, "file too large: " + m.path);
  // Size is the caller's word; only the bytes the file really has are read
  // (a view beyond its end would fault).
  const int64_t real = static_cast<int64_t>(*file_size);
  m.remaining = std::clamp<int64_t>(props_.Size, 0, real);
  m.offset = 0;
  // Read in blocks as they are asked for: only one block is in memory.
  m.reader = std::move(fd);
  m.reading = true;
  if (m.remaining <= kReadBlockSize) return 1;
  return (m.remaining + kReadBlockSize - 1) / kReadBlockSize;
}

ByteArray TVeltMessage::ReadMessageBuffMapping(int64_t* rest) {
  if (!mapping_ || !mapping_->reading)
    OutOfSequence("no read session is open; call EnterReadSession first");
  Mapping& m = *mapping_;
  const int64_t length = std::min(kReadBlockSize, m.remaining);
  ByteArray block(static_cast<size_t>(length));
  for (size_t done = 0; done < block.size();) {
    const ssize_t got = ::pread(m.reader.get(), block.data() + done, block.size() - done,
                                static_cast<off_t>(m.offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowErrno("cannot read", m.path);
    if (got == 0) throw Error(EIO, "the file became shorter while it was read: " + m.path);
    done += static_cast<size_t>(got);
  }
  m.offset += length;
  m.remaining -= length;
  if (rest != nullptr) *rest = m.remaining;
  return block;
}

void TVeltMessage::ReleaseReadSession() {
  if (!mapping_ || !mapping_->reading)
    OutOfSequence("no read session is open; call EnterReadSession first");
  mapping_->Unmap();
  temp_body_file_.clear();
}

void TVeltMessage::LeaveMessageMapping() {
  if (!mapping_) OutOfSequence("no message mapping is open; call EnterMessageMapping first");
  std::unique_ptr<Mapping> mapping = std::move(mapping_);
  mapping->EndDeflate();
  mapping->Unmap();
  mapping->file.reset();
  // A body no put has taken goes with its file: loading it instead would
  // hold a body of any size in memory on the main thread.
  if (body_file_ == mapping->path) body_file_.clear();
  if (!mapping->path.empty() && ::unlink(mapping->path.c_str()) != 0 && errno != ENOENT)
    ThrowErrno("cannot delete", mapping->path);
}

const InterfaceInfo& TVeltMessage::Interface() const {
  const InterfaceInfo* iface = FindInterface("IVELT3Message");
  if (iface == nullptr) throw Error(kErrUnformalized, "the type library has no IVELT3Message");
  return *iface;
}

namespace {

template <typename T>
AutoValue OrNothing(std::optional<T> value) {
  if (!value) return std::monostate();
  return std::move(*value);
}

// A property: the get answers the field, the put stores in[0].
template <typename T, typename Field>
AutoValue Property(Field& field, InvokeKind kind, const std::vector<AutoValue>& in) {
  if (kind != InvokeKind::kPropertyPut) return AutoValue(static_cast<T>(field));
  field = Arg<T>(in, 0);
  return std::monostate();
}

}  // namespace

AutoValue TVeltMessage::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                               std::vector<AutoValue>& out) {
  MessageProperties& p = props_;
  if (busy_ && kind != InvokeKind::kPropertyGet)
    throw Error(kErrUnformalized,
                "Объект занят: тело сообщения записывается в очередь; повторите вызов после "
                "завершения записи");
  // Methods and the read-only property take no put.
  if (kind == InvokeKind::kPropertyPut && dispid >= 214 && dispid != 221)
    ThrowMemberNotFound(dispid);
  switch (dispid) {
    case 201:
      return Property<std::string>(p.MsgVer, kind, in);
    case 202:
      return Property<std::string>(p.MsgUUID, kind, in);
    case 203:
      return Property<uint8_t>(p.MsgPriority, kind, in);
    case 204:
      return Property<int32_t>(p.ShouldNotify, kind, in);
    case 205:
      return Property<std::string>(p.CreateTime, kind, in);
    case 206:
      return Property<TParticipantInfo>(p.Sender, kind, in);
    case 207:
      return Property<TParticipantInfo>(p.Recipient, kind, in);
    case 208:
      return Property<std::string>(p.DocVer, kind, in);
    case 209:
      return Property<std::string>(p.DocType, kind, in);
    case 210:
      return Property<std::string>(p.DocID, kind, in);
    case 211:
      return Property<bool>(p.Signed, kind, in);
    case 212:
      return Property<bool>(p.Crypted, kind, in);
    case 213:
      return Property<uint8_t>(p.Compressed, kind, in);
    case 214:
      out.push_back(OrNothing(GetRouteInfo()));
      return std::monostate();
    case 215:
      SetMsgData(OptionalArg<ByteArray>(in, 0));
      return std::monostate();
    case 216: {
      // Through the bus the body is handed out only when one reply can
      // carry it: taking it first would lose it with the failed reply.
      if (BodySize() > kMaxBusByteArray)
        throw Error(kErrBadBufferSize, ServiceErrorText(kErrBadBufferSize) +
                                           ": тело больше одного сообщения шины, его читают "
                                           "через члены отображения");
      out.push_back(OrNothing(GetMsgData()));
      return std::monostate();
    }
    case 217:
      SetExternalSing(OptionalArg<ByteArray>(in, 0));
      return std::monostate();
    case 218:
      out.push_back(OrNothing(GetExternalSing()));
      return std::monostate();
    case 219:
      SetRouteInfo(OptionalArg<ByteArray>(in, 0));
      return std::monostate();
    case 220:
      return huge_;
    case 221:
      return Property<int64_t>(p.Size, kind, in);
    case 222:
      LeaveMessageMapping();
      return std::monostate();
    case 223:
      EnterMessageMapping(Arg<int64_t>(in, 0));
      return std::monostate();
    case 224:
      WriteMessageBuffMapping(OptionalArg<ByteArray>(in, 0));
      return std::monostate();
    case 225:
      SetMsgDataEx();
      return std::monostate();
    case 226:
      out.push_back(EnterReadSession());
      return std::monostate();
    case 227:
      ReleaseReadSession();
      return std::monostate();
    case 228: {
      int64_t rest = 0;
      ByteArray block = ReadMessageBuffMapping(&rest);
      out.push_back(std::move(block));
      out.push_back(rest);
      return std::monostate();
    }
    default:
      ThrowMemberNotFound(dispid);
  }
}

}  // namespace velt

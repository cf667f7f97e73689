#include "service/com/delivery_subsystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "common/blob_trailer.h"
#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/ascii.h"
#include "platform/com/activation.h"
#include "platform/com/com_object.h"
#include "platform/com/guid.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/text_encoding.h"
#include "platform/unique_fd.h"
#include "platform/worker_thread.h"
#include "service/com/body_blob.h"
#include "service/com/body_descriptor.h"
#include "service/com/dispatch_args.h"
#include "service/com/in_rejected.h"
#include "service/config/app_names.h"
#include "service/config/hex_code.h"
#include "service/config/service_errors.h"
#include "service/config/service_storage.h"
#include "service/config/storage_error_text.h"
#include "service/config/system_info.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/crypto_errors.h"
#include "service/service_messages.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

constexpr const char* kClosingText = "The service is being closed. Please, wait.";
constexpr const char* kNotRegistered = "Приложение не прошел регистрацию";
constexpr const char* kNotRegisteredTrans = "Приложение не прошло регистрацию";
constexpr const char* kNoTransaction = "Обращение к несуществующей транзакции";
constexpr size_t kMaxNameLength = 31;
constexpr int kLongestLevel = 9;
// A blob describes its body with 32 bits: no stored body can be larger, so
// neither can an honest inflated one. A body that inflates beyond it is
// refused before it takes the memory or the disk.
constexpr uint64_t kMaxBodySize = UINT32_MAX;
// Pieces in which a body file is copied into a blob file.
constexpr size_t kBodyFileBlock = size_t{1} << 20;
// A get of a stored body from this size on, or of any compressed one (a
// small stream may inflate to gigabytes), runs its check and copy on a
// worker; a smaller plain body is copied at once.
constexpr uint64_t kLargeGetFrom = kBodyFileBlock;
constexpr const char* kBusyText =
    "Объект занят: извлекается сообщение; повторите вызов после его завершения";
constexpr const char* kBusyPutText =
    "Объект занят: записывается сообщение; повторите вызов после его завершения";
// The kind of a transaction entry that holds the path of a blob file to be
// adopted into the outgoing queue at the commit (beside "0" and "1", which
// hold storage transactions).
constexpr const char* kBlobFileEntry = "2";
// The members of the descriptor extension.
constexpr int kPutMessageBinFd = 1001;
constexpr int kPutMessageBinTransFd = 1002;
constexpr int kGetMessageBinFd = 1003;
constexpr int kGetMessageBinTransFd = 1004;
// Descriptors the whole service holds for running copies at most: each
// copy holds its client's descriptor and a thread until it ends, and the
// service's descriptor table is shared by every client.
constexpr int kMaxDescriptorCopies = 64;
int descriptor_copies = 0;  // main thread only

// One of the kMaxDescriptorCopies places, held by a job while it exists.
class DescriptorSlot {
 public:
  DescriptorSlot() {
    if (descriptor_copies >= kMaxDescriptorCopies)
      throw Error(kErrUnformalized,
                  "Слишком много передач тела через дескрипторы одновременно (не больше " +
                      std::to_string(kMaxDescriptorCopies) + "); повторите вызов позже");
    ++descriptor_copies;
  }
  ~DescriptorSlot() { --descriptor_copies; }
  DescriptorSlot(const DescriptorSlot&) = delete;
  DescriptorSlot& operator=(const DescriptorSlot&) = delete;
};

// Transactions one object keeps open at most.
constexpr size_t kMaxOpenTransactions = 256;

[[noreturn]] void Fail(int code) { throw Error(code, ServiceErrorText(code)); }

// What one envelope may hold. The node refuses an envelope above 1 MiB, and
// the session names a message by at most 27 bytes, so a put refuses what
// could not travel instead of losing it later: texts of up to
// kMaxFieldLength characters (participant names and document fields), the
// application and instance names as a registration takes them, and an
// external signature of up to kMaxExternalSign bytes (even written as
// character references, the envelope stays far below the node's limit).
constexpr size_t kMaxFieldLength = 255;
constexpr size_t kMaxExternalSign = 64 * 1024;
constexpr size_t kMaxMessageIdBytes = 27;

[[noreturn]] void RefuseField(const std::string& field, const std::string& why) {
  throw Error(kErrUnformalized, "Некорректное значение параметра функции! " + field + ": " + why);
}

void CheckFieldLength(const std::string& field, const std::string& value, size_t limit) {
  if (Utf8Length(value) > limit)
    RefuseField(field, "длиннее " + std::to_string(limit) + " символов");
}

// The envelope carries the signature as text, its bytes as Windows-1251
// characters: a binary signature is for the body, not for this field.
void CheckExternalSign(const ByteArray& sign) {
  if (sign.size() > kMaxExternalSign)
    RefuseField("ExternalSing", "больше " + std::to_string(kMaxExternalSign) + " байт");
  for (size_t i = 0; i < sign.size(); ++i) {
    const uint8_t b = sign[i];
    // XML carries no control character but TAB, LF and CR; Windows-1251
    // has no character 0x98.
    const bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
    if (control || b == 0x98) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", b);
      RefuseField("ExternalSing", std::string("байт ") + hex + " (смещение " + std::to_string(i) +
                                      ") не переносится текстом конверта");
    }
  }
}

// The identifier names the message's file and travels in the session's
// 27-byte name field: printable ASCII without a path separator or ".".
void CheckMsgUUID(const std::string& id) {
  if (id.size() > kMaxMessageIdBytes)
    RefuseField("MsgUUID", "длиннее " + std::to_string(kMaxMessageIdBytes) + " байт");
  for (char c : id)
    if (c <= ' ' || c > '~' || c == '/' || c == '\\' || c == '.')
      RefuseField("MsgUUID", "допустимы только видимые символы ASCII, кроме \"/\", \"\\\" и \".\"");
}

std::string Suffix(const std::string& app, const std::string& instance) {
  return " (" + app + ", " + instance + ")";
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// "yyyymmddhhnnss" forming a real date and time.
bool ValidCreateTime(const std::string& t) {
  if (t.size() != 14 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto num = [&](size_t pos, size_t len) { return std::stoi(t.substr(pos, len)); };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days && hour < 24 && minute < 60 && second < 60;
}

ByteArray Deflate(const ByteArray& body) {
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  ByteArray out(size);
  int rc =
      compress2(out.data(), &size, body.data(), static_cast<uLong>(body.size()), kLongestLevel);
  if (rc != Z_OK)
    throw Error(kErrUnformalized, "Ошибка сжатия тела сообщения: " + std::to_string(rc));
  out.resize(size);
  return out;
}

// A body above what the reading form can hand over.
Error TooLarge(uint64_t limit) {
  return Error(kErrBadBufferSize, ServiceErrorText(kErrBadBufferSize) + ": тело сообщения больше " +
                                      std::to_string(limit) + " байт");
}

// A stored body that cannot be handed out as it is, whoever asks and
// however often: the message is set aside (TInRejected) instead of failing
// every get.
class EUndeliverable : public Error {
 public:
  using Error::Error;
};

// Whether a body above the limit of an inflate is wrong in itself (above
// what any reading form hands out) or only for the form that asked.
enum class PastLimit { kUndeliverable, kTooLargeForThisForm };

// Inflates one zlib stream whose input `next` hands out in pieces (an empty
// piece ends it), handing the output in pieces to `sink`. A stream that is
// cut, followed by more or not zlib at all throws EUndeliverable; a result
// above `limit` throws as `past_limit` says.
template <typename Source, typename Sink>
void InflateFrom(Source&& next, uint64_t limit, PastLimit past_limit, Sink&& sink) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Error(kErrUnformalized, "inflateInit failed");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  uint8_t chunk[64 * 1024];
  uint64_t total = 0;
  bool input_ended = false;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && !input_ended) {
      const std::span<const uint8_t> piece = next();
      input_ended = piece.empty();
      z.next_in = const_cast<Bytef*>(piece.data());
      z.avail_in = static_cast<uInt>(piece.size());
    }
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && input_ended)
      throw EUndeliverable(kErrUnformalized, "Ошибка распаковки тела сообщения: поток оборван");
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw EUndeliverable(kErrUnformalized, std::string("Ошибка распаковки тела сообщения: ") +
                                                 (z.msg != nullptr ? z.msg : std::to_string(rc)));
    const size_t produced = sizeof chunk - z.avail_out;
    total += produced;
    if (total > limit) {
      if (past_limit == PastLimit::kUndeliverable) {
        const Error e = TooLarge(limit);
        throw EUndeliverable(e.code(), e.what());
      }
      throw TooLarge(limit);
    }
    if (rc != Z_STREAM_END && produced == 0 && z.avail_in == 0 && input_ended)
      throw EUndeliverable(kErrUnformalized, "Ошибка распаковки тела сообщения: поток оборван");
    sink(chunk, produced);
  }
  if (z.avail_in != 0 || (!input_ended && !next().empty()))
    throw EUndeliverable(kErrUnformalized, "Ошибка распаковки тела сообщения: лишние данные");
}

// InflateFrom over one buffer.
template <typename Sink>
void Inflate(const ByteArray& body, uint64_t limit, PastLimit past_limit, Sink&& sink) {
  bool given = false;
  InflateFrom(
      [&]() -> std::span<const uint8_t> {
        if (given) return {};
        given = true;
        return body;
      },
      limit, past_limit, std::forward<Sink>(sink));
}

// An encrypted body is held whole in memory (the PKI library works on one
// buffer) beside its plain form: a larger one is refused.
constexpr uint64_t kMaxSealedBody = uint64_t{256} << 20;

// The plain content of encrypted body `sealed` by `crypto`'s worker. A body
// the crypto layer cannot open is undeliverable (set aside, not retried for
// ever); failing to make the worker is not the message's fault.
ByteArray OpenSealed(TCryptoWorkerSlot& crypto, std::span<const uint8_t> sealed) {
  TChildCrypto& worker = crypto.Get();
  try {
    return worker.Decrypt(sealed);
  } catch (const ECryptoException& e) {
    throw EUndeliverable(e.code(), std::string("Ошибка расшифрования тела сообщения: ") + e.what());
  }
}

// The first `size` bytes of `fd`, read with pread.
ByteArray ReadWhole(const UniqueFd& fd, uint64_t size, const std::string& what) {
  ByteArray bytes(static_cast<size_t>(size));
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t got =
        ::pread(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw ErrnoError(got < 0 ? errno : EIO, "read", what);
    at += static_cast<size_t>(got);
  }
  return bytes;
}

void WriteAll(const UniqueFd& fd, const uint8_t* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError(errno, "write", path);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

UniqueFd CreateFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw ErrnoError(errno, "open", path);
  return fd;
}

std::shared_ptr<TVeltMessage> MessageArg(const std::vector<AutoValue>& in, size_t index) {
  auto message = std::dynamic_pointer_cast<TVeltMessage>(Arg<ObjectRef>(in, index));
  if (!message)
    throw Error(kDispTypeMismatch,
                "argument " + std::to_string(index + 1) + " is not a VELT3Message object");
  return message;
}

int32_t CountOf(IMsgQueue* queue) {
  ComPtr<IQueueNavigator> navigator;
  CheckStorage(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()),
               "QueryInterface(IQueueNavigator)");
  int32_t count = 0;
  CheckStorage(navigator->GetCount(&count), "GetCount");
  return count;
}

// The envelope of a stored message into `message`. An element the
// envelope lacks reads as empty (the getters say so).
void ReadEnvelope(IVELTMessageAttr* attr, TVeltMessage& message) {
  MessageProperties& p = message.props();
  CheckStorage(attr->GetMsgUUID(&p.MsgUUID), "GetMsgUUID");
  attr->GetMsgVersion(&p.MsgVer);
  attr->GetMsgDateTime(&p.CreateTime);
  uint8_t notify = 0;
  attr->GetMsgNotify(&notify);
  p.ShouldNotify = notify;
  attr->GetMsgPriority(&p.MsgPriority);
  attr->GetMsgSender(&p.Sender);
  attr->GetMsgRecipient(&p.Recipient);
  std::string route;
  if (attr->GetMsgRoute(&route) == S_OK && !route.empty()) {
    const ByteArray bytes(route.begin(), route.end());
    message.SetRouteInfo(&bytes);
  }
  TDocInfo doc;
  attr->GetDocInfo(&doc);
  p.DocVer = doc.DocVer;
  p.DocType = doc.DocType;
  p.DocID = doc.DocID;
  p.Signed = doc.Signed != 0;
  p.Crypted = doc.Crypted != 0;
  p.Compressed = doc.Compressed;
  std::string sign;
  if (attr->GetExternalSign(&sign) == S_OK && !sign.empty()) {
    const std::string raw = Utf8ToCp1251(sign);
    const ByteArray bytes(raw.begin(), raw.end());
    message.SetExternalSing(&bytes);
  }
}

}  // namespace

// A GetMessageBinEx whose long part runs on a worker. The main thread opens
// the queue file and reads the envelope; the worker checks the file's CRC
// and writes the body (inflated when compressed) into the temporary file,
// in pieces, stopping at once when told to; the main thread then removes
// the message from the queue, so that a get that does not end hands out
// nothing and loses nothing.
struct TDeliverySubSystem3::LargeGet {
  TDeliverySubSystem3* owner = nullptr;  // while its worker runs (main thread)
  MemberDone done;
  std::string transaction_id;  // the transactional gets'; empty for the others
  // GetMessageBin and GetMessageBinTrans: the body is handed over in the bus
  // reply, so it is inflated no further than one bus message holds (a larger
  // one stays queued for the file form) and read back from the temporary
  // file before the message leaves the queue.
  bool in_memory = false;
  // GetMessageBin(Trans)Fd: the client's descriptor the body goes into,
  // from its start, instead of a temporary file.
  Descriptor target;
  std::optional<DescriptorSlot> slot;  // held while there is a target
  ByteArray body;                      // an in-memory get's body, once read back
  std::set<std::string> passed;        // not to be taken: in transactions, set aside, gone
  // The message being read, and what the worker needs of it.
  std::string id;
  std::shared_ptr<TVeltMessage> message;
  UniqueFd file;
  uint64_t file_size = 0;
  uint64_t body_size = 0;
  bool compressed = false;
  // Set when the body is encrypted: the worker decrypts it with this.
  TCryptoWorkerSlot* crypto = nullptr;
  std::exception_ptr envelope_failure;  // the envelope could not be read
  std::string path;                     // the temporary file
  // Set by the worker, read once it has been joined.
  std::exception_ptr failure;
  int64_t written = 0;
  std::unique_ptr<FunctionThread> worker;

  ~LargeGet() {
    if (worker) worker->Stop();
  }
  // The worker's body: the check of the queue file, then the copy.
  void Run(const FunctionThread& self) {
    auto stop = [&self] { return self.terminated(); };
    // The file is checked as its body is copied (one pass over it); what
    // fails before the check is whole is reported as the check would have
    // reported it, when the file does not end with its CRC.
    auto check_whole = [&] {
      if (!FileEndsWithItsCrc(file, file_size, id, stop))
        CheckStorage(kStorageCrcMismatch, "GetMessage");
    };
    if (envelope_failure || body_size + kBlobTrailerSize > file_size) {
      check_whole();
      if (envelope_failure) return;  // the main thread reports it
      CheckStorage(kStorageBlobTooShort, "GetMessage");
    }
    try {
      Copy(stop);
    } catch (const Error& e) {
      if (e.code() != ECANCELED) check_whole();
      throw;
    } catch (...) {
      check_whole();
      throw;
    }
  }
  // Copies the body into its file (or the client's), counting the CRC of
  // the queue file on the way; throws the storage's CRC failure at the end
  // when the file does not end with it.
  void Copy(const std::function<bool()>& stop) {
    uint32_t crc = 0;
    UniqueFd created;
    if (target) {
      if (!target->Truncate(0) || !target->Seek(0))
        throw Error(kErrUnformalized, std::string("Ошибка записи тела сообщения в дескриптор: ") +
                                          std::strerror(errno));
    } else {
      created = CreateFile(path);
    }
    const UniqueFd& out = target ? *target : created;
    auto write_out = [&](const uint8_t* data, size_t n) {
      if (stop()) throw Error(ECANCELED, "the read of " + id + " stopped");
      WriteAll(out, data, n, path);
      written += static_cast<int64_t>(n);
    };
    ByteArray piece;
    uint64_t offset = 0;
    // The next piece of the body in the queue's file; empty at its end.
    auto next_piece = [&]() -> std::span<const uint8_t> {
      if (stop()) throw Error(ECANCELED, "the read of " + id + " stopped");
      const uint64_t left = body_size - offset;
      if (left == 0) return {};
      piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kBodyFileBlock)));
      const ssize_t got =
          ::pread(file.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
      if (got <= 0) throw ErrnoError(got < 0 ? errno : EIO, "read", id);
      offset += static_cast<uint64_t>(got);
      const std::span<const uint8_t> bytes(piece.data(), static_cast<size_t>(got));
      crc = Crc32(bytes, crc);
      return bytes;
    };
    const uint64_t limit = in_memory ? kMaxBusByteArray : kMaxBodySize;
    const PastLimit past_limit =
        in_memory ? PastLimit::kTooLargeForThisForm : PastLimit::kUndeliverable;
    if (crypto != nullptr) {
      // Read whole and checked against the file's CRC before the crypto
      // layer sees it: a damaged file is the storage's failure, not a body
      // that cannot be opened.
      if (body_size > kMaxSealedBody) {
        const Error e = TooLarge(kMaxSealedBody);
        throw EUndeliverable(e.code(), e.what());
      }
      ByteArray sealed;
      sealed.reserve(static_cast<size_t>(body_size));
      for (std::span<const uint8_t> bytes = next_piece(); !bytes.empty(); bytes = next_piece())
        sealed.insert(sealed.end(), bytes.begin(), bytes.end());
      CheckRest(crc, offset, piece, stop);
      const ByteArray plain = OpenSealed(*crypto, sealed);
      if (compressed && !plain.empty())
        Inflate(plain, limit, past_limit, write_out);
      else
        write_out(plain.data(), plain.size());
      return;
    }
    if (compressed && body_size > 0) {
      // One piece of input may inflate to a great deal: the output is
      // where the check for the stop comes often.
      InflateFrom(next_piece, limit, past_limit, write_out);
    } else {
      for (std::span<const uint8_t> bytes = next_piece(); !bytes.empty(); bytes = next_piece()) {
        WriteAll(out, bytes.data(), bytes.size(), path);
        written += static_cast<int64_t>(bytes.size());
      }
    }
    // The body was read whole (an inflate reads its input to the end).
    CheckRest(crc, offset, piece, stop);
  }
  // Counts the rest of the file before the stored CRC (the envelope and the
  // trailer) into `crc`, from `offset`, and compares; throws the storage's
  // CRC failure when they differ.
  void CheckRest(uint32_t crc, uint64_t offset, ByteArray& piece,
                 const std::function<bool()>& stop) {
    for (uint64_t at = offset; at < file_size - 4;) {
      if (stop()) throw Error(ECANCELED, "the read of " + id + " stopped");
      piece.resize(static_cast<size_t>(std::min<uint64_t>(file_size - 4 - at, kBodyFileBlock)));
      const ssize_t got = ::pread(file.get(), piece.data(), piece.size(), static_cast<off_t>(at));
      if (got <= 0) throw ErrnoError(got < 0 ? errno : EIO, "read", id);
      crc = Crc32(std::span<const uint8_t>(piece.data(), static_cast<size_t>(got)), crc);
      at += static_cast<uint64_t>(got);
    }
    uint8_t stored[4];
    if (::pread(file.get(), stored, sizeof stored, static_cast<off_t>(file_size - 4)) != 4)
      throw ErrnoError(errno, "read", id);
    if (LoadBe32(stored) != crc) CheckStorage(kStorageCrcMismatch, "GetMessage");
  }
};

// A put whose body is in a file. The main thread checks the message, opens
// the body and lays out the envelope; the worker writes the blob file from
// them (WriteBlobFromBody), stopping at once when told to; the main thread
// then takes the file into the queue or the transaction, so that a put that
// does not end stores nothing.
struct TDeliverySubSystem3::LargePut {
  TDeliverySubSystem3* owner = nullptr;  // while its worker runs (main thread)
  MemberDone done;
  std::optional<std::string> transaction_id;  // PutMessageBinTrans's
  std::shared_ptr<TVeltMessage> message;      // busy while the worker runs
  bool from_body_file = false;                // the body is the mapping's file
  // The mapping's file, as its writer counted it, becomes the blob itself
  // (FinishBlobInPlace) instead of being copied.
  bool in_place = false;
  std::string body_path;
  uint32_t body_crc = 0;
  Descriptor source;
  std::optional<DescriptorSlot> slot;  // held when the source is a client's
  uint64_t size = 0;
  int deflate_level = 0;
  ByteArray envelope;
  std::string path;  // the blob file
  // An encrypted put: the body (`plain`, or `size` bytes of `source`) is
  // deflated when `compress` says so and encrypted for `recipient` by
  // `crypto`'s worker before it becomes the blob's body.
  TCryptoWorkerSlot* crypto = nullptr;
  std::string recipient;
  ByteArray plain;
  bool compress = false;
  // Set by the worker, read once it has been joined.
  std::exception_ptr failure;
  std::unique_ptr<FunctionThread> worker;

  ~LargePut() {
    if (worker) worker->Stop();
  }
  // Removes what the worker made for a put that does not go on; a body
  // made the blob in place goes back to the message's file.
  void Abandon() const {
    if (in_place)
      UndoBlobInPlace(path, size, body_path);
    else
      ::unlink(path.c_str());
  }
  // The put without a transaction: the worker takes the blob into the queue
  // itself (its check and flush take as long as the copy; queues take calls
  // from any thread), and says so here.
  ComPtr<IMessageFiles> adopt_into;
  std::atomic<bool> stored{false};

  void Run(const std::function<bool()>& stop) {
    if (crypto != nullptr)
      WriteSealed(stop);
    else if (in_place)
      FinishBlobInPlace(body_path, size, body_crc, envelope, path);
    else
      WriteBlobFromBody(BodySource{*source, size, deflate_level}, envelope, path, stop);
    if (!adopt_into) return;
    if (stop && stop()) throw Error(ECANCELED, "the put was stopped");
    std::string id;
    CheckStorage(adopt_into->AdoptFile(path, &id), "AdoptFile");
    stored = true;
  }
  void WriteSealed(const std::function<bool()>& stop) {
    ByteArray body = source ? ReadWhole(*source, size, "body") : std::move(plain);
    if (compress) body = Deflate(body);
    if (stop && stop()) throw Error(ECANCELED, "the put was stopped");
    const std::vector<uint8_t> sealed = crypto->Get().Encrypt(body, recipient);
    // The blob is written from a descriptor as for any body in a file.
    UniqueFd sealed_fd(::memfd_create("velt-sealed-body", MFD_CLOEXEC));
    if (!sealed_fd) throw ErrnoError(errno, "memfd_create", path);
    WriteAll(sealed_fd, sealed.data(), sealed.size(), path);
    WriteBlobFromBody(BodySource{sealed_fd, sealed.size(), 0}, envelope, path, stop);
  }
};

// The listener on the incoming queue; runs on the queue's notify thread.
// What it needs is set by the main thread under its mutex, so it never
// reads the object's own members.
class TDeliverySubSystem3::NewMessageHandler final : public ComObject<IQueueNotify> {
 public:
  NewMessageHandler(TEventLogging& log, MessageLoop& loop, MessageTarget* global,
                    const std::atomic<bool>& sink_connected)
      : log_(log), loop_(loop), global_(global), sink_connected_(sink_connected) {}

  void Watch(const std::string& key, const std::string& suffix, IMsgQueue* queue) {
    std::lock_guard lock(mu_);
    key_ = key;
    suffix_ = suffix;
    queue_ = ComPtr<IMsgQueue>(queue);
  }
  // After this the handler does nothing; it drops its queue reference.
  void Detach() {
    std::lock_guard lock(mu_);
    queue_ = nullptr;
  }

  HRESULT MessageArrived(const std::string& message_id) override {
    try {
      std::lock_guard lock(mu_);
      if (!queue_) return S_OK;
      log_.Write(kLogInf, "Получение нового сообщения (" + message_id + ") " + suffix_);
      if (!sink_connected_.load()) return S_OK;
      const int32_t count = CountOf(queue_.get());
      loop_.Post(global_, kMsgNewMessage, reinterpret_cast<intptr_t>(new std::string(key_)), count);
    } catch (const std::exception& e) {
      log_.Write(kLogErr,
                 std::string(" Ошибка оповещения об приходе нового сообщения ") + e.what());
    }
    // A failure would unregister the listener; the next message may fare better.
    return S_OK;
  }

 private:
  TEventLogging& log_;
  MessageLoop& loop_;
  MessageTarget* global_;
  const std::atomic<bool>& sink_connected_;
  std::mutex mu_;
  std::string key_;          // Guarded by mu_.
  std::string suffix_;       // Guarded by mu_.
  ComPtr<IMsgQueue> queue_;  // Guarded by mu_; null while not watching.
};

TDeliverySubSystem3::TDeliverySubSystem3(const Context& context) : context_(context) {
  const std::string ds_name = context_.info.DSName();
  Log(kLogInf, "Инициализация DCom клиента " + ds_name);
  // The storage of the global module, through its factory when it has one.
  HRESULT hr = S_OK;
  factory_ = ComPtr<IQueueStorageFactory>(context_.global.storage_factory());
  if (!factory_) hr = CoCreateInstance(kClsidQueueStorageFactory, &factory_, "libmsgstore.so");
  if (hr == S_OK) hr = OpenServiceStorage(context_.info, &storage_, factory_.get());
  if (hr != S_OK || !storage_) {
    if (hr == S_OK) hr = E_POINTER;
    const std::string text = " Ошибка при запросе  хранилища " + ds_name;
    Log(kLogErr, "Ошибка инициализации хранилища" + text + " Код ошибки " + HexCode(hr));
    throw Error(hr, text);
  }
  handler_ = MakeComObject<NewMessageHandler>(context_.client_log, context_.loop, &context_.global,
                                              sink_connected_);
  if (TMainCrypto* crypto = context_.global.main_crypto())
    crypto_ = std::make_unique<TCryptoWorkerSlot>(*crypto);
}

TDeliverySubSystem3::~TDeliverySubSystem3() {
  try {
    Log(kLogInf, "Завершение DCom сеанса" + Suffix());
  } catch (...) {
    // Nothing to tell it to.
  }
  // A get still running ends here: its worker stops, its file goes and the
  // message stays in the queue.
  if (std::shared_ptr<LargeGet> job = std::exchange(large_get_, nullptr)) {
    job->owner = nullptr;
    if (job->worker) job->worker->Stop();
    ::unlink(job->path.c_str());
    try {
      const Error released(kErrUnformalized,
                           "Объект освобождён до конца извлечения сообщения; сообщение осталось в "
                           "очереди");
      job->done(&released);
    } catch (...) {
      // The caller has gone with it.
    }
  }
  // A put still running ends here: its worker stops and its file goes.
  if (std::shared_ptr<LargePut> job = std::exchange(large_put_, nullptr)) {
    job->owner = nullptr;
    if (job->worker) job->worker->Stop();
    job->message->SetBusy(false);
    try {
      if (job->stored) {
        // In the queue already: the put has ended after all.
        if (job->from_body_file) job->message->BodyFileTaken();
        job->done(nullptr);
      } else {
        job->Abandon();
        const Error released(kErrUnformalized,
                             "Объект освобождён до конца записи сообщения; сообщение не записано");
        job->done(&released);
      }
    } catch (...) {
      // The caller has gone with it.
    }
  }
  // Forgotten, not committed: a put's blob file waiting for the commit goes.
  for (const Transaction& t : transactions_)
    for (const std::string& entry : t.entries)
      if (entry.rfind(kBlobFileEntry, 0) == 0) ::unlink(entry.substr(1).c_str());
  transactions_.clear();
  context_.global.UnregisterClient(AppRegistryKey(app_name_, instance_id_), this);
  try {
    ReleaseQueues();
  } catch (const std::exception& e) {
    try {
      Log(kLogErr, e.what());
    } catch (...) {
    }
  }
  if (handler_) handler_->Detach();
  handler_ = nullptr;
  storage_ = nullptr;
  factory_ = nullptr;
}

std::string TDeliverySubSystem3::Suffix() const { return velt::Suffix(app_name_, instance_id_); }

void TDeliverySubSystem3::Log(int level, const std::string& text) {
  context_.client_log.Write(level, text);
}

void TDeliverySubSystem3::CheckNotClosing() const {
  if (context_.info.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

void TDeliverySubSystem3::CheckRegistered(const char* text) const {
  if (!registered_) throw Error(kErrUnformalized, text);
}

TDeliverySubSystem3::Transaction* TDeliverySubSystem3::FindTransaction(const std::string& id) {
  for (Transaction& t : transactions_)
    if (t.id == id) return &t;
  return nullptr;
}

void TDeliverySubSystem3::ReleaseQueues() {
  if (in_queue_) {
    if (TIncomeTranslator* income = context_.global.income_translator())
      income->RemoveAppQueue(in_queue_.get());
    handler_->Detach();
    in_queue_->Unadvise(handler_.get());
    in_queue_ = nullptr;
  }
  if (out_queue_) {
    if (TOutgoingTranslator* outgoing = context_.global.outgoing_translator())
      out_queue_->Unadvise(outgoing->handler());
    out_queue_ = nullptr;
  }
}

void TDeliverySubSystem3::CatchUpInQueue() {
  // A queue object lists what was there when it was opened and its own
  // commits. A message the incoming translator committed through an object
  // of its own (it began moving it before this registration) shows only in
  // a fresh one: when this one looks empty, a fresh one that is not takes
  // its place, everywhere the old one stood.
  if (CountOf(in_queue_.get()) > 0) return;
  ComPtr<IMsgQueue> fresh = OpenAppQueue(AppQueueName('i', app_name_, instance_id_));
  if (CountOf(fresh.get()) == 0) return;
  ReplaceInQueue(std::move(fresh));
}

void TDeliverySubSystem3::ReplaceInQueue(ComPtr<IMsgQueue> fresh) {
  TIncomeTranslator* income = context_.global.income_translator();
  if (income) income->RemoveAppQueue(in_queue_.get());
  in_queue_->Unadvise(handler_.get());
  in_queue_ = fresh;
  handler_->Watch(AppRegistryKey(app_name_, instance_id_), Suffix(), in_queue_.get());
  CheckStorage(in_queue_->Advise(handler_.get()), "Advise");
  if (income) income->AddAppQueue(in_queue_.get());
}

ComPtr<IMsgQueue> TDeliverySubSystem3::OpenAppQueue(const std::string& name) {
  ComPtr<IMsgQueue> queue;
  HRESULT hr = OpenOrCreateQueue(storage_.get(), name, context_.client_log, &queue);
  if (hr != S_OK || !queue)
    throw Error(hr != S_OK ? hr : E_POINTER, " Ошибка при запросе очереди " + name);
  return queue;
}

void TDeliverySubSystem3::AppRegistration(const std::string& app_name,
                                          const std::string& instance_id) {
  CheckNotClosing();
  registered_ = false;
  Log(kLogInf, "Регистрация DCom клиента" + velt::Suffix(app_name, instance_id));
  try {
    if (Utf8Length(app_name) > kMaxNameLength)
      throw Error(kErrEmptyParameterLength, "Do not exceed 31 chars for the AppName");
    if (Utf8Length(instance_id) > kMaxNameLength)
      throw Error(kErrEmptyParameterLength, "Do not exceed 31 chars for the InstanceID");
    // Names in use stay with their user: another user's application would
    // otherwise take the messages and events meant for the registered one.
    IClientEvents* holder = context_.global.FindClient(AppRegistryKey(app_name, instance_id));
    auto* other = dynamic_cast<TDeliverySubSystem3*>(holder);
    if (other != nullptr && other != this && other->creator_uid() != creator_uid())
      throw Error(kErrUnformalized, "Имена" + velt::Suffix(app_name, instance_id) +
                                        " зарегистрированы приложением другого пользователя");
    // The old registration goes first, its registry entry included: the
    // object answers under its new names only.
    context_.global.UnregisterClient(AppRegistryKey(app_name_, instance_id_), this);
    app_name_ = app_name;
    instance_id_ = instance_id;
    TIncomeTranslator* income = context_.global.income_translator();
    const std::string in_name = AppQueueName('i', app_name, instance_id);
    if (income) income->RemoveAppQueue(in_name);
    ReleaseQueues();

    in_queue_ = OpenAppQueue(in_name);
    handler_->Watch(AppRegistryKey(app_name, instance_id), Suffix(), in_queue_.get());
    CheckStorage(in_queue_->Advise(handler_.get()), "Advise");
    if (income) income->AddAppQueue(in_queue_.get());

    out_queue_ = OpenAppQueue(AppQueueName('o', app_name, instance_id));
    if (TOutgoingTranslator* outgoing = context_.global.outgoing_translator())
      CheckStorage(out_queue_->Advise(outgoing->handler()), "Advise");

    context_.global.RegisterClient(AppRegistryKey(app_name, instance_id), this);
    registered_ = true;
  } catch (const std::exception& e) {
    Log(kLogErr,
        " Ошибка при Регистрация клиента" + velt::Suffix(app_name, instance_id) + ",  " + e.what());
    throw;
  }
}

DSInfoRecord TDeliverySubSystem3::GetDSInfo() {
  CheckNotClosing();
  try {
    return DSInfoRecord{context_.info.DSName(), GetProgramVersion(), ResOK, ""};
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при запросе DSInfo" + Suffix());
    throw;
  }
}

void TDeliverySubSystem3::InitConnection() {
  CheckNotClosing();
  if (!context_.info.ConnectionActive) context_.global.Connect();
}

void TDeliverySubSystem3::DeInitConnection(int32_t mode) {
  (void)mode;  // accepted, as the interface has it
  CheckNotClosing();
  try {
    if (context_.info.ConnectionActive) context_.global.Disconnect();
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при закрытии соединения" + Suffix());
    throw;
  }
}

int32_t TDeliverySubSystem3::InBoxMessages() {
  CheckNotClosing();
  try {
    CheckRegistered(kNotRegistered);
    CatchUpInQueue();
    return CountOf(in_queue_.get());
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при запросе количества входящих сообщений" + Suffix());
    throw;
  }
}

int32_t TDeliverySubSystem3::OutBoxMessages() {
  CheckNotClosing();
  try {
    CheckRegistered(kNotRegistered);
    // A queue object lists only its own commits: the translator takes the
    // messages out through its own objects, so only a fresh one sees that.
    ComPtr<IMsgQueue> fresh;
    CheckStorage(storage_->OpenQueue(AppQueueName('o', app_name_, instance_id_), fresh.Put()),
                 "OpenQueue");
    return CountOf(fresh.get());
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при запросе количества исходящих сообщений" + Suffix());
    throw;
  }
}

void TDeliverySubSystem3::Validate(const TVeltMessage& message) {
  Log(kLogInf, "Начало проверки  (" + app_name_ + ", " + instance_id_ + ")");
  const MessageProperties& p = message.props();
  if (context_.info.ChangeCertificate()) Fail(kErrCertificateChanging);
  if (Blank(p.MsgVer) || Blank(p.MsgUUID)) Fail(kErrEmptyParameter);
  if (p.MsgPriority > 9) Fail(kErrBadPriority);
  if (!ValidCreateTime(p.CreateTime)) Fail(kErrBadDateTime);
  if (Blank(p.Sender.Name) || Blank(p.Sender.Application) || Blank(p.Sender.AppInstance))
    Fail(kErrEmptyParameter);
  if (p.Sender.Name != context_.info.DSName()) Fail(kErrSenderNotKeyOwner);
  if (Blank(p.Recipient.Name) || Blank(p.Recipient.Application) || Blank(p.Recipient.AppInstance))
    Fail(kErrEmptyParameter);
  if (Blank(p.DocVer) || Blank(p.DocType) || Blank(p.DocID)) Fail(kErrEmptyParameter);
  if (p.Compressed > kLongestLevel) Fail(kErrBadCompression);
  CheckMsgUUID(p.MsgUUID);
  struct Field {
    const char* name;
    const std::string& value;
    size_t limit;
  };
  for (const Field& f :
       {Field{"MsgVer", p.MsgVer, kMaxFieldLength},
        Field{"Sender.Name", p.Sender.Name, kMaxFieldLength},
        Field{"Sender.Application", p.Sender.Application, kMaxNameLength},
        Field{"Sender.AppInstance", p.Sender.AppInstance, kMaxNameLength},
        Field{"Recipient.Name", p.Recipient.Name, kMaxFieldLength},
        Field{"Recipient.Application", p.Recipient.Application, kMaxNameLength},
        Field{"Recipient.AppInstance", p.Recipient.AppInstance, kMaxNameLength},
        Field{"DocVer", p.DocVer, kMaxFieldLength}, Field{"DocType", p.DocType, kMaxFieldLength},
        Field{"DocID", p.DocID, kMaxFieldLength}})
    CheckFieldLength(f.name, f.value, f.limit);
  if (std::optional<ByteArray> sign = message.GetExternalSing()) CheckExternalSign(*sign);
}

ComPtr<IVELTMessage> TDeliverySubSystem3::OutgoingEnvelope(const TVeltMessage& message) {
  const MessageProperties& p = message.props();
  ComPtr<IVELTMessage> stored;
  ComPtr<IVELTMessageAttr> attr;
  CheckStorage(out_queue_->CreateMessage(stored.Put()), "CreateMessage");
  CheckStorage(stored->GetMessageAttr(attr.Put()), "GetMessageAttr");
  CheckStorage(attr->SetMsgUUID(p.MsgUUID), "SetMsgUUID");
  CheckStorage(attr->SetMsgNotify(static_cast<uint8_t>(p.ShouldNotify)), "SetMsgNotify");
  CheckStorage(attr->SetMsgPriority(p.MsgPriority), "SetMsgPriority");
  CheckStorage(attr->SetMsgSender(p.Sender), "SetMsgSender");
  CheckStorage(attr->SetMsgRecipient(p.Recipient), "SetMsgRecipient");
  CheckStorage(attr->SetDocInfo(TDocInfo{p.DocVer, p.DocType, p.DocID, p.Signed ? 1 : 0,
                                         p.Crypted ? 1 : 0, p.Compressed}),
               "SetDocInfo");
  CheckStorage(attr->AddMsgTrace(context_.info.DSName()), "AddMsgTrace");
  // The signature's bytes travel as the envelope's Windows-1251 text.
  if (std::optional<ByteArray> sign = message.GetExternalSing())
    CheckStorage(attr->SetExternalSign(Cp1251ToUtf8(std::string(sign->begin(), sign->end()))),
                 "SetExternalSign");
  CheckStorage(stored->SetMessageAttr(attr.get()), "SetMessageAttr");
  return stored;
}

bool TDeliverySubSystem3::CommitOutgoingFromBodyFile(TVeltMessage& message) {
  const std::string path = WriteBlobFile(message);
  if (path.empty()) return false;
  try {
    AdoptOutgoing(path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

void TDeliverySubSystem3::AdoptOutgoing(const std::string& path) {
  ComPtr<IMessageFiles> files;
  CheckStorage(out_queue_.As(&files), "QueryInterface(IMessageFiles)");
  std::string id;
  CheckStorage(files->AdoptFile(path, &id), "AdoptFile");
}

std::shared_ptr<TDeliverySubSystem3::LargePut> TDeliverySubSystem3::PutFromBodyFile(
    TVeltMessage& message) {
  ComPtr<IMessageFiles> files;
  // An encrypted put is refused on the in-memory path.
  if (message.body_file().empty() || message.props().Crypted || out_queue_.As(&files) != S_OK)
    return nullptr;
  UniqueFd body = UniqueFd::Open(message.body_file(), O_RDONLY | O_CLOEXEC);
  if (!body) ThrowErrno("cannot open", message.body_file());
  const std::optional<uint64_t> body_size = body.Size();
  if (!body_size) ThrowErrno("cannot stat", message.body_file());
  std::shared_ptr<LargePut> job =
      PreparePut(message, std::make_shared<const UniqueFd>(std::move(body)), *body_size, 0);
  job->from_body_file = true;
  // Written through the mapping members and untouched since: the body and
  // its CRC are known, only the envelope and the trailer are missing.
  if (message.body_file_crc().bytes == *body_size) {
    job->in_place = true;
    job->body_path = message.body_file();
    job->body_crc = message.body_file_crc().crc;
  }
  return job;
}

std::shared_ptr<TDeliverySubSystem3::LargePut> TDeliverySubSystem3::PreparePut(
    TVeltMessage& message, Descriptor source, uint64_t size, int deflate_level) {
  if (size == 0) {
    Log(kLogErr, ServiceErrorText(kErrNoBody) + Suffix());
    Fail(kErrNoBody);
  }
  if (size > kMaxBodySize) Fail(kErrBadBufferSize);
  auto job = std::make_shared<LargePut>();
  // The envelope as the storage lays it out, from a blob without a body.
  ComPtr<IVELTMessage> envelope_only = OutgoingEnvelope(message);
  uint32_t blob_size = 0;
  CheckStorage(envelope_only->GetMessageBlobSize(&blob_size), "GetMessageBlobSize");
  job->envelope.resize(blob_size);
  CheckStorage(envelope_only->GetMessageBlob(job->envelope.data(), &blob_size), "GetMessageBlob");
  job->envelope.resize(blob_size - std::min<uint32_t>(blob_size, kBlobTrailerSize));
  if (deflate_level == 0 && size + job->envelope.size() + kBlobTrailerSize > UINT32_MAX)
    Fail(kErrBadBufferSize);
  const std::string folder = JoinPath(context_.info.home(), "Temp");
  MakeDirectories(folder);
  job->path = JoinPath(folder, GuidToString(NewGuid()) + ".blob");
  job->source = std::move(source);
  job->size = size;
  job->deflate_level = deflate_level;
  return job;
}

std::string TDeliverySubSystem3::WriteBlobFile(TVeltMessage& message) {
  const std::shared_ptr<LargePut> job = PutFromBodyFile(message);
  if (!job) return {};
  try {
    job->Run({});
  } catch (...) {
    ::unlink(job->path.c_str());
    throw;
  }
  message.BodyFileTaken();
  return job->path;
}

std::shared_ptr<TDeliverySubSystem3::LargePut> TDeliverySubSystem3::PutFromDescriptor(
    TVeltMessage& message, const Descriptor& body) {
  if (message.props().Crypted) {
    // As a put in memory: no crypto layer is bound to the service.
    Log(kLogErr, "Ошибка криптования данных (" + message.props().Recipient.Name + ")" + Suffix() +
                     " -: " + ServiceErrorText(kErrCryptoNotReady));
    Fail(kErrCryptoNotReady);
  }
  ComPtr<IMessageFiles> files;
  if (out_queue_.As(&files) != S_OK)
    throw Error(kErrUnformalized, "Хранилище не принимает тела через дескрипторы");
  std::optional<DescriptorSlot> room(std::in_place);  // refused before anything is read
  const uint64_t size = CheckPutDescriptor(*body, kMaxBodySize);
  // The blob takes the body's room on the service's disk, as the mapping's
  // file does.
  if (size > static_cast<uint64_t>(FreeSpace(context_.info.home()))) Fail(kErrNoDiskSpace);
  std::shared_ptr<LargePut> job =
      PreparePut(message, body, size, message.props().Compressed != 0 ? kLongestLevel : 0);
  room.reset();
  job->slot.emplace();
  return job;
}

std::shared_ptr<TDeliverySubSystem3::LargePut> TDeliverySubSystem3::PrepareSealedPut(
    TVeltMessage& message, const Descriptor& body) {
  const MessageProperties& p = message.props();
  if (!crypto_) {
    Log(kLogErr, "Ошибка криптования данных (" + p.Recipient.Name + ")" + Suffix() +
                     " -: " + ServiceErrorText(kErrCryptoNotReady));
    Fail(kErrCryptoNotReady);
  }
  // The crypto layer takes a name of kCryptoNameField bytes with its end.
  if (p.Recipient.Name.size() >= kCryptoNameField)
    RefuseField("Recipient.Name",
                "длиннее " + std::to_string(kCryptoNameField - 1) + " байт для криптосистемы");
  Descriptor source;
  uint64_t size = 0;
  ByteArray plain;
  std::optional<DescriptorSlot> room;
  if (body) {
    room.emplace();  // refused before anything is read
    size = CheckPutDescriptor(*body, kMaxSealedBody);
    source = body;
  } else if (!message.body_file().empty()) {
    UniqueFd fd = UniqueFd::Open(message.body_file(), O_RDONLY | O_CLOEXEC);
    if (!fd) ThrowErrno("cannot open", message.body_file());
    const std::optional<uint64_t> body_size = fd.Size();
    if (!body_size) ThrowErrno("cannot stat", message.body_file());
    size = *body_size;
    source = std::make_shared<const UniqueFd>(std::move(fd));
  } else if (std::optional<ByteArray> data = message.GetMsgData()) {
    plain = std::move(*data);
    size = plain.size();
  }
  Log(kLogInf, "Криптование данных (" + p.Recipient.Name + ", size=" + std::to_string(size) + ")" +
                   Suffix());
  if (size > kMaxSealedBody) throw TooLarge(kMaxSealedBody);
  std::shared_ptr<LargePut> job = PreparePut(message, source, size, 0);
  job->from_body_file = !body && !message.body_file().empty();
  job->crypto = crypto_.get();
  job->recipient = p.Recipient.Name;
  job->plain = std::move(plain);
  // As the plain forms: a body in memory (not Hugememory) or in a client's
  // descriptor is deflated when marked; the mapping's file is stored as is.
  job->compress = p.Compressed != 0 && (body || (!message.Hugememory() && !job->from_body_file));
  room.reset();
  if (body) job->slot.emplace();
  return job;
}

void TDeliverySubSystem3::LogPutFailure(const std::optional<std::string>& transaction_id,
                                        const std::string& what) {
  if (transaction_id)
    Log(kLogErr, " Ошибка в PutMessageBinTrans" + Suffix() + " " + what);
  else
    Log(kLogErr, "Ошибка при отправке сообщения с автотранзакцией" + Suffix());
}

void TDeliverySubSystem3::BeginPut(const std::optional<std::string>& transaction_id,
                                   const std::shared_ptr<TVeltMessage>& message,
                                   const Descriptor& body, MemberDone done) {
  CheckNotClosing();
  if (transaction_id && FindTransaction(*transaction_id) == nullptr) {
    Log(kLogErr, kNoTransaction + Suffix());
    throw Error(kErrUnformalized, kNoTransaction);
  }
  try {
    CheckRegistered(transaction_id ? kNotRegisteredTrans : kNotRegistered);
    // Its file is being read for another put.
    if (message->busy()) throw Error(kErrUnformalized, kBusyPutText);
    Validate(*message);
    if (transaction_id)
      Log(kLogInf,
          "Запись сообщения в исходящею очередь с транзакцией " + *transaction_id + Suffix());
    else
      Log(kLogInf, "Запись сообщения " + message->props().MsgUUID +
                       " в исходящею очередь с автотранзакцией" + Suffix());
    std::shared_ptr<LargePut> job = message->props().Crypted ? PrepareSealedPut(*message, body)
                                    : body                   ? PutFromDescriptor(*message, body)
                                                             : PutFromBodyFile(*message);
    if (!job) {
      // A body in memory is bounded by one bus message: put at once.
      const std::string transaction = WriteOutgoing(*message);
      if (transaction_id) {
        Log(kLogInf,
            "Записано сообщение в исходящею очередь " + message->props().MsgUUID + Suffix());
        Transaction* t = FindTransaction(*transaction_id);
        t->entries.push_back("1" + transaction);
        t->queues.push_back(out_queue_);
      } else {
        CheckStorage(out_queue_->Commit(transaction), "Commit");
      }
      done(nullptr);
      return;
    }
    job->done = std::move(done);
    job->transaction_id = transaction_id;
    job->message = message;
    if (!transaction_id)
      CheckStorage(out_queue_.As(&job->adopt_into), "QueryInterface(IMessageFiles)");
    StartPut(job);
  } catch (const std::exception& e) {
    LogPutFailure(transaction_id, e.what());
    throw;
  }
}

void TDeliverySubSystem3::StartPut(const std::shared_ptr<LargePut>& job) {
  MessageLoop& loop = context_.loop;
  const std::weak_ptr<LargePut> weak = job;
  LargePut* const worker_job = job.get();  // outlives its worker: it joins it
  job->worker = std::make_unique<FunctionThread>([worker_job, weak, &loop](FunctionThread& self) {
    try {
      worker_job->Run([&self] { return self.terminated(); });
    } catch (...) {
      worker_job->failure = std::current_exception();
    }
    if (self.terminated()) return;
    // The object that started the job ends it, if it is still there.
    loop.Post([weak] {
      if (std::shared_ptr<LargePut> job = weak.lock(); job && job->owner != nullptr)
        job->owner->FinishPut(job);
    });
  });
  job->owner = this;
  job->message->SetBusy(true);
  large_put_ = job;
  job->worker->Start();
}

void TDeliverySubSystem3::FinishPut(const std::shared_ptr<LargePut>& job) {
  job->worker->Join();
  job->worker.reset();
  job->source = nullptr;
  large_put_ = nullptr;
  job->owner = nullptr;
  job->message->SetBusy(false);
  try {
    if (job->failure) std::rethrow_exception(job->failure);
    if (job->transaction_id) {
      // The object served no other call meanwhile: the transaction is still open.
      Transaction* t = FindTransaction(*job->transaction_id);
      if (t == nullptr) throw Error(kErrUnformalized, kNoTransaction);
      t->entries.push_back(kBlobFileEntry + job->path);
      t->queues.push_back(out_queue_);
      Log(kLogInf,
          "Записано сообщение в исходящею очередь " + job->message->props().MsgUUID + Suffix());
    }
    // Without a transaction the worker has taken it into the queue.
  } catch (const std::exception& e) {
    job->Abandon();
    if (job->crypto != nullptr && dynamic_cast<const ECryptoException*>(&e) != nullptr)
      Log(kLogErr,
          "Ошибка криптования данных (" + job->recipient + ")" + Suffix() + " -: " + e.what());
    LogPutFailure(job->transaction_id, e.what());
    const auto* error = dynamic_cast<const Error*>(&e);
    const Error other(E_UNEXPECTED, e.what());
    job->done(error != nullptr ? error : &other);
    return;
  }
  // Stored: the object holds no body any more, as after a put in memory.
  if (job->from_body_file) job->message->BodyFileTaken();
  job->done(nullptr);
}

std::string TDeliverySubSystem3::WriteOutgoing(TVeltMessage& message) {
  const MessageProperties& p = message.props();
  ComPtr<IVELTMessage> stored = OutgoingEnvelope(message);

  if (message.BodySize() == 0) {
    Log(kLogErr, ServiceErrorText(kErrNoBody) + Suffix());
    Fail(kErrNoBody);
  }
  if (p.Crypted) {
    Log(kLogInf, "Криптование данных (" + p.Recipient.Name +
                     ", size=" + std::to_string(message.BodySize()) + ")" + Suffix());
    // Without a crypto layer, sending the body in clear under the mark
    // "crypted" would be worse than refusing. Refused before the body is
    // loaded: a mapped one may be of any size.
    if (!crypto_) {
      Log(kLogErr, "Ошибка криптования данных (" + p.Recipient.Name + ")" + Suffix() +
                       " -: " + ServiceErrorText(kErrCryptoNotReady));
      Fail(kErrCryptoNotReady);
    }
    if (message.BodySize() > kMaxSealedBody) throw TooLarge(kMaxSealedBody);
  }
  std::optional<ByteArray> body = message.GetMsgData();
  if (!body) {
    Log(kLogErr, ServiceErrorText(kErrNoBody) + Suffix());
    Fail(kErrNoBody);
  }
  if (!message.Hugememory() && p.Compressed != 0) *body = Deflate(*body);
  if (p.Crypted) {
    // The members the bus calls encrypt on a worker (PrepareSealedPut);
    // this direct form does it on the caller's thread.
    try {
      *body = crypto_->Get().Encrypt(*body, p.Recipient.Name);
    } catch (const ECryptoException& e) {
      Log(kLogErr,
          "Ошибка криптования данных (" + p.Recipient.Name + ")" + Suffix() + " -: " + e.what());
      throw;
    }
  }
  if (body->size() > kMaxBodySize) Fail(kErrBadBufferSize);
  CheckStorage(stored->SetMessageBody(body->data(), static_cast<uint32_t>(body->size())),
               "SetMessageBody");
  std::string transaction;
  CheckStorage(out_queue_->PutMessage(stored.get(), &transaction), "PutMessage");
  return transaction;
}

std::set<std::string> TDeliverySubSystem3::TakenInTransactions() const {
  std::set<std::string> taken;
  for (const Transaction& t : transactions_) taken.insert(t.taken.begin(), t.taken.end());
  return taken;
}

std::optional<uint64_t> TDeliverySubSystem3::StoredBodySize(const std::string& id) {
  ComPtr<IMessageFiles> files;
  if (in_queue_.As(&files) != S_OK) return std::nullopt;
  int raw = -1;
  uint64_t size = 0;
  CheckStorage(files->OpenMessageFile(id, &raw, &size), "GetMessage");
  const UniqueFd fd(raw);
  if (size < kBlobTrailerSize) CheckStorage(kStorageBlobTooShort, "GetMessage");
  uint8_t tail[kBlobTrailerSize];
  if (fd.ReadAt(size - sizeof tail, tail) != static_cast<ssize_t>(sizeof tail))
    throw ErrnoError(errno, "read", id);
  const BlobTrailer trailer = ReadBlobTrailer(tail);
  // A length with its top bit set stands for "no body".
  return (trailer.body_size & 0x80000000u) != 0 ? 0 : trailer.body_size;
}

bool TDeliverySubSystem3::OpenIncomingFile(const std::string& id, IncomingFile* file,
                                           ComPtr<IVELTMessageAttr>* attr) {
  ComPtr<IMessageFiles> files;
  if (in_queue_.As(&files) != S_OK) return false;
  int raw = -1;
  uint64_t size = 0;
  CheckStorage(files->OpenMessageFile(id, &raw, &size), "GetMessage");
  file->fd = UniqueFd(raw);
  // Checked as a load checks it, in pieces.
  if (size < kBlobTrailerSize || !FileEndsWithItsCrc(file->fd, size, id))
    CheckStorage(kStorageCrcMismatch, "GetMessage");
  CheckStorage(files->ReadMessageAttr(file->fd.get(), size, attr->Put()), "GetMessageAttr");
  uint8_t tail[kBlobTrailerSize];
  if (::pread(file->fd.get(), tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) !=
      static_cast<ssize_t>(sizeof tail))
    throw ErrnoError(errno, "read", id);
  const BlobTrailer trailer = ReadBlobTrailer(tail);
  // A length with its top bit set stands for "no body".
  file->body_size = (trailer.body_size & 0x80000000u) != 0 ? 0 : trailer.body_size;
  if (file->body_size + kBlobTrailerSize > size) CheckStorage(kStorageBlobTooShort, "GetMessage");
  return true;
}

std::string TDeliverySubSystem3::FirstIncoming(const std::set<std::string>& passed) {
  ComPtr<IQueueNavigator> navigator;
  CheckStorage(in_queue_->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()),
               "QueryInterface(IQueueNavigator)");
  int32_t count = 0;
  CheckStorage(navigator->GetCount(&count), "GetCount");
  if (count < 1) Fail(kErrNoIncomingMessage);
  // The first in queue order not yet taken: a message removed under an
  // open transaction is still listed until its commit.
  std::string id;
  HRESULT hr = navigator->MoveFirst(&id);
  while (hr == S_OK && passed.count(id) != 0) hr = navigator->MoveNext(&id);
  if (hr == kStorageNotFound || hr == kStorageNoMoreEntries) Fail(kErrNoIncomingMessage);
  CheckStorage(hr, "MoveNext");
  return id;
}

void TDeliverySubSystem3::PassOver(const std::string& id, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EUndeliverable& e) {
    // Left where it is, it would fail every get before the others.
    SetAside(id, e.what());
  } catch (const Error& e) {
    if (e.code() != kStorageNotFound) throw;
    // Listed here but gone: another object of the same application took
    // it. A fresh object of the queue lists what is really there.
    ReplaceInQueue(OpenAppQueue(AppQueueName('i', app_name_, instance_id_)));
  }
}

TDeliverySubSystem3::Taken TDeliverySubSystem3::ReadIncoming(const std::set<std::string>& skip,
                                                             bool to_file) {
  CatchUpInQueue();
  std::set<std::string> passed = skip;
  for (;;) {
    const std::string id = FirstIncoming(passed);
    try {
      return ReadMessage(id, to_file);
    } catch (...) {
      PassOver(id, std::current_exception());
      passed.insert(id);
    }
  }
}

void TDeliverySubSystem3::SetAside(const std::string& id, const std::string& reason) {
  if (!rejected_)
    rejected_ = std::make_unique<TInRejected>(storage_.get(), context_.client_log,
                                              JoinPath(context_.info.home(), "Temp"));
  rejected_->SetAside(in_queue_.get(), id, Suffix(), reason);
  if (sink_)
    sink_->Fire(3, {AutoValue(int32_t{ResLightError}),
                    AutoValue("Сообщение " + id + " не может быть выдано, перемещено в очередь " +
                              TInRejected::kQueueName + ": " + reason)});
}

TDeliverySubSystem3::Taken TDeliverySubSystem3::ReadMessage(const std::string& id, bool to_file) {
  Taken taken;
  taken.id = id;
  HRESULT hr = S_OK;
  // One bus message hands the body over: a larger one is refused from the
  // length in its trailer, before anything is loaded.
  if (!to_file)
    if (const std::optional<uint64_t> length = StoredBodySize(id);
        length && *length > kMaxBusByteArray)
      throw TooLarge(kMaxBusByteArray);
  ComPtr<IVELTMessage> stored;
  ComPtr<IVELTMessageAttr> attr;
  // Into a file the body goes from the queue's file in pieces: a message of
  // any size is never held in memory.
  IncomingFile file;
  if (!to_file || !OpenIncomingFile(taken.id, &file, &attr)) {
    CheckStorage(in_queue_->GetMessage(taken.id, stored.Put()), "GetMessage");
    CheckStorage(stored->GetMessageAttr(attr.Put()), "GetMessageAttr");
  }
  auto message = std::make_shared<TVeltMessage>(context_.info);
  MessageProperties& p = message->props();
  ReadEnvelope(attr.get(), *message);

  ByteArray body;
  uint32_t size = 0;
  hr = stored ? stored->GetMessageBodySize(&size) : kStorageNoBody;
  if (hr != kStorageNoBody) {
    CheckStorage(hr, "GetMessageBodySize");
    body.resize(size);
    if (size > 0) CheckStorage(stored->GetMessageBody(body.data(), &size), "GetMessageBody");
    body.resize(size);
  }
  // A body marked crypted is opened by the crypto layer; without one it is
  // handed as stored. The bus members do this on a worker (LargeGet).
  if (p.Crypted && crypto_) {
    if (file.fd) {
      if (file.body_size > kMaxSealedBody) {
        const Error e = TooLarge(kMaxSealedBody);
        throw EUndeliverable(e.code(), e.what());
      }
      body = ReadWhole(file.fd, file.body_size, taken.id);
      file.fd = UniqueFd();
    }
    if (!body.empty()) body = OpenSealed(*crypto_, body);
  }

  if (!to_file) {
    // One bus message hands the body over; a larger one would be taken out
    // of the queue and never reach the application, so it stays queued for
    // GetMessageBinEx (the reason says so) and a compressed one is not
    // inflated past that either.
    if (body.size() > kMaxBusByteArray) throw TooLarge(kMaxBusByteArray);
    if (p.Compressed != 0 && !body.empty()) {
      ByteArray plain;
      Inflate(body, kMaxBusByteArray, PastLimit::kTooLargeForThisForm,
              [&](const uint8_t* data, size_t n) { plain.insert(plain.end(), data, data + n); });
      body = std::move(plain);
    }
    if (!body.empty()) message->SetMsgData(&body);
    p.Size = static_cast<int64_t>(body.size());
  } else {
    const std::string folder = context_.info.home() + "Temp";
    MakeDirectories(folder);
    const std::string path = JoinPath(folder, GuidToString(NewGuid()));
    try {
      UniqueFd fd = CreateFile(path);
      int64_t written = 0;
      ByteArray piece;
      uint64_t offset = 0;
      // The next piece of the body in the queue's file; empty at its end.
      auto next_piece = [&]() -> std::span<const uint8_t> {
        const uint64_t left = file.body_size - offset;
        if (left == 0) return {};
        piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kBodyFileBlock)));
        const ssize_t got =
            ::pread(file.fd.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
        if (got <= 0) throw ErrnoError(got < 0 ? errno : EIO, "read", taken.id);
        offset += static_cast<uint64_t>(got);
        return std::span<const uint8_t>(piece.data(), static_cast<size_t>(got));
      };
      if (file.fd && p.Compressed != 0 && file.body_size > 0) {
        InflateFrom(next_piece, kMaxBodySize, PastLimit::kUndeliverable,
                    [&](const uint8_t* data, size_t n) {
                      WriteAll(fd, data, n, path);
                      written += static_cast<int64_t>(n);
                    });
      } else if (file.fd) {
        for (std::span<const uint8_t> bytes = next_piece(); !bytes.empty(); bytes = next_piece()) {
          WriteAll(fd, bytes.data(), bytes.size(), path);
          written += static_cast<int64_t>(bytes.size());
        }
      } else if (p.Compressed != 0 && !body.empty()) {
        Inflate(body, kMaxBodySize, PastLimit::kUndeliverable, [&](const uint8_t* data, size_t n) {
          WriteAll(fd, data, n, path);
          written += static_cast<int64_t>(n);
        });
      } else {
        WriteAll(fd, body.data(), body.size(), path);
        written = static_cast<int64_t>(body.size());
      }
      p.Size = written;
    } catch (...) {
      std::remove(path.c_str());
      throw;
    }
    message->SetTempBodyFile(path);
  }

  CheckStorage(in_queue_->RemoveMessage(taken.id, &taken.transaction), "RemoveMessage");
  taken.message = std::move(message);
  return taken;
}

std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetAuto(bool to_file) {
  CheckNotClosing();
  try {
    CheckRegistered(kNotRegistered);
    Log(kLogInf, "Извлечение сообщения из входящей очереди с автотранзакцией" + Suffix());
    Taken taken = ReadIncoming(TakenInTransactions(), to_file);
    CheckStorage(in_queue_->Commit(taken.transaction), "Commit");
    return taken.message;
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при заборе сообщения с автотранзакцией" + Suffix());
    throw;
  }
}

std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetMessageBin() { return GetAuto(false); }
std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetMessageBinEx() { return GetAuto(true); }

void TDeliverySubSystem3::KeepTaken(const LargeGet& job, const std::string& id,
                                    const std::string& storage_transaction) {
  if (job.transaction_id.empty()) {
    CheckStorage(in_queue_->Commit(storage_transaction), "Commit");
    return;
  }
  // The object served no other call meanwhile: the transaction is still open.
  Transaction* t = FindTransaction(job.transaction_id);
  if (t == nullptr) throw Error(kErrUnformalized, kNoTransaction);
  t->entries.push_back("0" + storage_transaction);
  t->queues.push_back(in_queue_);
  t->taken.insert(id);
  Log(kLogInf, "Извлечено сообщения из входящей очереди " + id + Suffix());
}

void TDeliverySubSystem3::CheckNotBusy() const {
  if (large_get_) throw Error(kErrUnformalized, kBusyText);
  if (large_put_) throw Error(kErrUnformalized, kBusyPutText);
}

bool TDeliverySubSystem3::StartLargeGet(const std::shared_ptr<LargeGet>& job,
                                        const std::string& id) {
  ComPtr<IMessageFiles> files;
  if (in_queue_.As(&files) != S_OK) {
    if (job->target) throw Error(kErrUnformalized, "Хранилище не выдаёт тела через дескрипторы");
    return false;
  }
  int raw = -1;
  uint64_t size = 0;
  CheckStorage(files->OpenMessageFile(id, &raw, &size), "GetMessage");
  UniqueFd fd(raw);
  if (size < kBlobTrailerSize) CheckStorage(kStorageCrcMismatch, "GetMessage");
  uint8_t tail[kBlobTrailerSize];
  if (fd.ReadAt(size - sizeof tail, tail) != static_cast<ssize_t>(sizeof tail))
    throw ErrnoError(errno, "read", id);
  const BlobTrailer trailer = ReadBlobTrailer(tail);
  // A length with its top bit set stands for "no body".
  const uint64_t body_size = (trailer.body_size & 0x80000000u) != 0 ? 0 : trailer.body_size;
  // The envelope is read before the check: what fails in an unchecked file
  // is reported after the check, as a read in one go reports it.
  auto message = std::make_shared<TVeltMessage>(context_.info);
  std::exception_ptr envelope_failure;
  try {
    ComPtr<IVELTMessageAttr> attr;
    CheckStorage(files->ReadMessageAttr(fd.get(), size, attr.Put()), "GetMessageAttr");
    ReadEnvelope(attr.get(), *message);
  } catch (...) {
    envelope_failure = std::current_exception();
  }
  // One bus message hands an in-memory get's body over: a larger one is
  // refused from its trailer, before anything is read, and stays queued.
  if (job->in_memory && body_size > kMaxBusByteArray) throw TooLarge(kMaxBusByteArray);
  const bool compressed = !envelope_failure && message->props().Compressed != 0;
  // The crypto layer is never called on the main thread.
  const bool sealed = !envelope_failure && message->props().Crypted && crypto_;
  // A body for the client's descriptor always goes by the worker.
  if (!envelope_failure && !compressed && !sealed && body_size < kLargeGetFrom && !job->target)
    return false;

  const std::string folder = context_.info.home() + "Temp";
  if (!job->target) MakeDirectories(folder);
  job->id = id;
  job->message = std::move(message);
  job->file = std::move(fd);
  job->file_size = size;
  job->body_size = body_size;
  job->compressed = compressed;
  job->crypto = sealed ? crypto_.get() : nullptr;
  job->envelope_failure = envelope_failure;
  job->path = job->target ? std::string() : JoinPath(folder, GuidToString(NewGuid()));
  job->failure = nullptr;
  job->written = 0;
  MessageLoop& loop = context_.loop;
  const std::weak_ptr<LargeGet> weak = job;
  LargeGet* const worker_job = job.get();  // outlives its worker: it joins it
  job->worker = std::make_unique<FunctionThread>([worker_job, weak, &loop](FunctionThread& self) {
    try {
      worker_job->Run(self);
    } catch (...) {
      worker_job->failure = std::current_exception();
    }
    if (self.terminated()) return;
    // The object that started the job ends it, if it is still there.
    loop.Post([weak] {
      if (std::shared_ptr<LargeGet> job = weak.lock(); job && job->owner != nullptr)
        job->owner->FinishLargeGet(job);
    });
  });
  job->owner = this;
  large_get_ = job;
  job->worker->Start();
  return true;
}

void TDeliverySubSystem3::ContinueLargeGet(const std::shared_ptr<LargeGet>& job) {
  Taken taken;
  for (;;) {
    const std::string id = FirstIncoming(job->passed);
    try {
      if (StartLargeGet(job, id)) return;
      taken = ReadMessage(id, !job->in_memory);
      KeepTaken(*job, id, taken.transaction);
      break;
    } catch (...) {
      large_get_ = nullptr;
      PassOver(id, std::current_exception());
      job->passed.insert(id);
    }
  }
  large_get_ = nullptr;
  job->done.Return({}, {ObjectRef(std::move(taken.message))});
}

void TDeliverySubSystem3::FinishLargeGet(const std::shared_ptr<LargeGet>& job) {
  job->worker->Join();
  job->worker.reset();
  job->file = UniqueFd();
  try {
    try {
      if (job->failure) std::rethrow_exception(job->failure);
      if (job->envelope_failure) std::rethrow_exception(job->envelope_failure);
      if (job->in_memory) {
        // Read back while the message is still queued: a failure here
        // loses nothing. At most one bus message, read at the disk's pace.
        const std::string bytes = ReadFile(job->path);
        ::unlink(job->path.c_str());
        job->body.assign(bytes.begin(), bytes.end());
      }
      std::string transaction;
      // Removed only now that the body is whole in its file.
      CheckStorage(in_queue_->RemoveMessage(job->id, &transaction), "RemoveMessage");
      KeepTaken(*job, job->id, transaction);
    } catch (...) {
      ::unlink(job->path.c_str());
      large_get_ = nullptr;
      PassOver(job->id, std::current_exception());
      job->passed.insert(job->id);
      ContinueLargeGet(job);
      return;
    }
  } catch (const std::exception& e) {
    large_get_ = nullptr;
    job->owner = nullptr;
    Log(kLogErr, job->transaction_id.empty()
                     ? "Ошибка при заборе сообщения с автотранзакцией" + Suffix()
                     : std::string(job->in_memory ? " Ошибка в GetMessageBinTrans"
                                                  : " Ошибка в GetMessageBinTransEx") +
                           Suffix() + " " + e.what());
    const auto* error = dynamic_cast<const Error*>(&e);
    const Error other(E_UNEXPECTED, e.what());
    job->done(error != nullptr ? error : &other);
    return;
  }
  job->message->props().Size = job->written;
  if (job->in_memory) {
    if (!job->body.empty()) job->message->SetMsgData(&job->body);
  } else if (!job->target) {
    job->message->SetTempBodyFile(job->path);
  }
  large_get_ = nullptr;
  job->owner = nullptr;
  job->done.Return({}, {ObjectRef(std::move(job->message))});
}

void TDeliverySubSystem3::PutMessageBin(TVeltMessage& message) {
  CheckNotClosing();
  try {
    CheckRegistered(kNotRegistered);
    Validate(message);
    Log(kLogInf, "Запись сообщения " + message.props().MsgUUID +
                     " в исходящею очередь с автотранзакцией" + Suffix());
    if (!CommitOutgoingFromBodyFile(message)) {
      const std::string transaction = WriteOutgoing(message);
      CheckStorage(out_queue_->Commit(transaction), "Commit");
    }
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при отправке сообщения с автотранзакцией" + Suffix());
    throw;
  }
}

std::string TDeliverySubSystem3::StartTransaction() {
  CheckNotClosing();
  try {
    CheckRegistered(kNotRegistered);
    // Each holds storage transactions and files until it ends.
    if (transactions_.size() >= kMaxOpenTransactions)
      throw Error(kErrUnformalized, "Открыто слишком много транзакций (не больше " +
                                        std::to_string(kMaxOpenTransactions) +
                                        " на объект): завершите ненужные");
    Transaction t;
    t.id = GuidToString(NewGuid());
    transactions_.push_back(std::move(t));
    return transactions_.back().id;
  } catch (const std::exception&) {
    Log(kLogErr, "Ошибка при запуске транзакции" + Suffix());
    throw;
  }
}

void TDeliverySubSystem3::EndTransaction(const std::string& transaction_id, bool commit) {
  CheckNotClosing();
  CheckRegistered(kNotRegistered);
  Transaction* t = FindTransaction(transaction_id);
  if (t == nullptr) {
    Log(kLogErr, std::string(commit ? "Завершение несуществующей транзакции"
                                    : "Откат несуществующей транзакции") +
                     Suffix());
    return;
  }
  while (!t->entries.empty()) {
    const std::string& entry = t->entries.back();
    if (entry.rfind(kBlobFileEntry, 0) == 0) {
      const std::string path = entry.substr(1);
      if (commit) AdoptOutgoing(path);
      ::unlink(path.c_str());  // gone already when adopted
    } else {
      const std::string storage_transaction = entry.substr(1);
      IMsgQueue* queue = t->queues.back().get();
      HRESULT hr =
          commit ? queue->Commit(storage_transaction) : queue->Rollback(storage_transaction);
      CheckStorage(hr, commit ? "Commit" : "Rollback");
    }
    t->entries.pop_back();
    t->queues.pop_back();
  }
  std::erase_if(transactions_, [&](const Transaction& e) { return e.id == transaction_id; });
}

void TDeliverySubSystem3::CommitTransaction(const std::string& transaction_id) {
  EndTransaction(transaction_id, true);
}

void TDeliverySubSystem3::RollBackTransaction(const std::string& transaction_id) {
  EndTransaction(transaction_id, false);
}

bool TDeliverySubSystem3::InTransaction(const std::string& transaction_id) {
  CheckNotClosing();
  return FindTransaction(transaction_id) != nullptr;
}

std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetTrans(const std::string& transaction_id,
                                                            bool to_file) {
  CheckNotClosing();
  Transaction* t = FindTransaction(transaction_id);
  if (t == nullptr) {
    Log(kLogErr, kNoTransaction + Suffix());
    throw Error(kErrUnformalized, kNoTransaction);
  }
  try {
    CheckRegistered(kNotRegisteredTrans);
    Log(kLogInf,
        "Извлечение сообщения из входящей очереди с транзакцией " + transaction_id + Suffix());
    Taken taken = ReadIncoming(TakenInTransactions(), to_file);
    Log(kLogInf,
        "Извлечено сообщения из входящей очереди " + taken.message->props().MsgUUID + Suffix());
    t->entries.push_back("0" + taken.transaction);
    t->queues.push_back(in_queue_);
    t->taken.insert(taken.id);
    return taken.message;
  } catch (const std::exception& e) {
    Log(kLogErr,
        std::string(to_file ? " Ошибка в GetMessageBinTransEx" : " Ошибка в GetMessageBinTrans") +
            Suffix() + " " + e.what());
    throw;
  }
}

std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetMessageBinTrans(
    const std::string& transaction_id) {
  return GetTrans(transaction_id, false);
}

std::shared_ptr<TVeltMessage> TDeliverySubSystem3::GetMessageBinTransEx(
    const std::string& transaction_id) {
  return GetTrans(transaction_id, true);
}

void TDeliverySubSystem3::PutMessageBinTrans(const std::string& transaction_id,
                                             TVeltMessage& message) {
  CheckNotClosing();
  Transaction* t = FindTransaction(transaction_id);
  if (t == nullptr) {
    Log(kLogErr, kNoTransaction + Suffix());
    throw Error(kErrUnformalized, kNoTransaction);
  }
  try {
    CheckRegistered(kNotRegisteredTrans);
    Validate(message);
    Log(kLogInf, "Запись сообщения в исходящею очередь с транзакцией " + transaction_id + Suffix());
    // A mapped body goes into a blob file at once, in pieces, and the file
    // into the queue at the commit; any other body is put in memory.
    const std::string blob = WriteBlobFile(message);
    const std::string entry = blob.empty() ? "1" + WriteOutgoing(message) : kBlobFileEntry + blob;
    Log(kLogInf, "Записано сообщение в исходящею очередь " + message.props().MsgUUID + Suffix());
    t->entries.push_back(entry);
    t->queues.push_back(out_queue_);
  } catch (const std::exception& e) {
    Log(kLogErr, " Ошибка в PutMessageBinTrans" + Suffix() + " " + e.what());
    throw;
  }
}

TParticipantInfo TDeliverySubSystem3::GetCryptoSrvName() {
  CheckNotClosing();
  return TParticipantInfo{context_.info.CryptoSrvName(), context_.info.CryptoSrvAppName(),
                          context_.info.CryptoSrvAppSession()};
}

int32_t TDeliverySubSystem3::GetOutCountFilter(const std::string& dname,
                                               const std::string& app_name,
                                               const std::string& instance) {
  CheckNotClosing();
  try {
    IQueueStorage* storage = context_.global.storage();
    if (storage == nullptr) return 0;
    ComPtr<IQueueNavigator> queues;
    CheckStorage(storage->QueryInterface(IQueueNavigator::kIid, queues.PutVoid()),
                 "QueryInterface(IQueueNavigator)");
    std::string name;
    HRESULT hr = queues->MoveFirst(&name);
    while (hr == S_OK && AsciiStrToUpper(name) != "OUTQUEUE") hr = queues->MoveNext(&name);
    if (hr != S_OK) {
      if (hr == kStorageNotFound || hr == kStorageNoMoreEntries) return 0;
      CheckStorage(hr, "MoveNext");
    }
    ComPtr<IMsgQueue> queue;
    CheckStorage(storage->OpenQueue(name, queue.Put()), "OpenQueue");
    ComPtr<IQueueNavigator> messages;
    CheckStorage(queue->QueryInterface(IQueueNavigator::kIid, messages.PutVoid()),
                 "QueryInterface(IQueueNavigator)");
    // The envelopes alone are read when the queue hands out its files: the
    // bodies may be large, and this runs on the main thread.
    ComPtr<IMessageFiles> files;
    if (queue.As(&files) != S_OK) files = nullptr;
    int32_t count = 0;
    std::string id;
    for (hr = messages->MoveFirst(&id); hr == S_OK; hr = messages->MoveNext(&id)) {
      ComPtr<IVELTMessageAttr> attr;
      TParticipantInfo sender;
      if (files) {
        int raw = -1;
        uint64_t size = 0;
        const HRESULT opened = files->OpenMessageFile(id, &raw, &size);
        if (opened == kStorageNotFound) continue;  // sent meanwhile
        CheckStorage(opened, "GetMessage");
        const UniqueFd fd(raw);
        CheckStorage(files->ReadMessageAttr(fd.get(), size, attr.Put()), "GetMessageAttr");
      } else {
        ComPtr<IVELTMessage> message;
        CheckStorage(queue->GetMessage(id, message.Put()), "GetMessage");
        CheckStorage(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
      }
      attr->GetMsgSender(&sender);
      if (sender.Name == dname && sender.Application == app_name && sender.AppInstance == instance)
        ++count;
    }
    if (hr != kStorageNotFound && hr != kStorageNoMoreEntries) CheckStorage(hr, "MoveNext");
    return count;
  } catch (const std::exception&) {
    context_.system_log.Write(kLogErr, "Ошибка при запросе количества сообщений");
    throw;
  }
}

void TDeliverySubSystem3::SetEventSink(EventSink* sink) {
  Log(kLogInf, "Установка объекта событий");
  sink_ = sink;
  sink_connected_.store(sink != nullptr);
}

void TDeliverySubSystem3::OnConnection(int event, const std::string& text) {
  if (sink_) sink_->Fire(2, {AutoValue(int32_t{event}), AutoValue(text)});
}

void TDeliverySubSystem3::OnChangeStatus(int status, const std::string& text) {
  if (sink_) sink_->Fire(3, {AutoValue(int32_t{status}), AutoValue(text)});
}

void TDeliverySubSystem3::OnNewMessage(int count) {
  if (sink_) sink_->Fire(1, {AutoValue(int32_t{count})});
}

const InterfaceInfo& TDeliverySubSystem3::Interface() const {
  static const InterfaceInfo* iface = FindInterface("IDeliverySubSystem3");
  if (iface == nullptr) throw Error(E_UNEXPECTED, "IDeliverySubSystem3 is not in the type library");
  return *iface;
}

const InterfaceInfo* TDeliverySubSystem3::Events() const {
  return FindInterface("IDeliverySubSystem3Events");
}

bool TDeliverySubSystem3::FinishesLater(int dispid, InvokeKind kind) const {
  // InitConnection, GetMessageBin, PutMessageBin, PutMessageBinTrans,
  // GetMessageBinTrans, GetMessageBinEx, GetMessageBinTransEx.
  // The descriptor extension's members too.
  return kind == InvokeKind::kMethod &&
         (dispid == 3 || dispid == 5 || dispid == 8 || dispid == 17 || dispid == 18 ||
          dispid == 21 || dispid == 22 || dispid == kPutMessageBinFd ||
          dispid == kPutMessageBinTransFd || dispid == kGetMessageBinFd ||
          dispid == kGetMessageBinTransFd);
}

void TDeliverySubSystem3::InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                      MemberDone done) {
  if (!FinishesLater(dispid, kind)) AutomationObject::InvokeLater(dispid, kind, in, done);
  CheckNotBusy();
  CheckNotClosing();
  if (dispid == 8) return BeginPut(std::nullopt, MessageArg(in, 0), nullptr, std::move(done));
  if (dispid == 17)
    return BeginPut(Arg<std::string>(in, 0), MessageArg(in, 1), nullptr, std::move(done));
  if (dispid == kPutMessageBinFd)
    return BeginPut(std::nullopt, MessageArg(in, 0), Arg<Descriptor>(in, 1), std::move(done));
  if (dispid == kPutMessageBinTransFd)
    return BeginPut(Arg<std::string>(in, 0), MessageArg(in, 1), Arg<Descriptor>(in, 2),
                    std::move(done));
  if (dispid == 21 || dispid == 5 || dispid == kGetMessageBinFd) {
    try {
      CheckRegistered(kNotRegistered);
      Log(kLogInf, "Извлечение сообщения из входящей очереди с автотранзакцией" + Suffix());
      CatchUpInQueue();
      auto job = std::make_shared<LargeGet>();
      if (dispid == kGetMessageBinFd) {
        job->target = Arg<Descriptor>(in, 0);
        CheckGetDescriptor(*job->target);
        job->slot.emplace();
      }
      job->done = std::move(done);
      job->in_memory = dispid == 5;
      job->passed = TakenInTransactions();
      ContinueLargeGet(job);
    } catch (const std::exception&) {
      Log(kLogErr, "Ошибка при заборе сообщения с автотранзакцией" + Suffix());
      throw;
    }
    return;
  }
  if (dispid == 22 || dispid == 18 || dispid == kGetMessageBinTransFd) {
    const std::string transaction_id = Arg<std::string>(in, 0);
    if (FindTransaction(transaction_id) == nullptr) {
      Log(kLogErr, kNoTransaction + Suffix());
      throw Error(kErrUnformalized, kNoTransaction);
    }
    try {
      CheckRegistered(kNotRegisteredTrans);
      Log(kLogInf,
          "Извлечение сообщения из входящей очереди с транзакцией " + transaction_id + Suffix());
      CatchUpInQueue();
      auto job = std::make_shared<LargeGet>();
      if (dispid == kGetMessageBinTransFd) {
        job->target = Arg<Descriptor>(in, 1);
        CheckGetDescriptor(*job->target);
        job->slot.emplace();
      }
      job->done = std::move(done);
      job->transaction_id = transaction_id;
      job->in_memory = dispid == 18;
      job->passed = TakenInTransactions();
      ContinueLargeGet(job);
    } catch (const std::exception& e) {
      Log(kLogErr, std::string(dispid == 18 ? " Ошибка в GetMessageBinTrans"
                                            : " Ошибка в GetMessageBinTransEx") +
                       Suffix() + " " + e.what());
      throw;
    }
    return;
  }
  if (context_.info.ConnectionActive) return done(nullptr);
  context_.global.Connect(std::move(done));
}

bool TDeliverySubSystem3::NeedsAdmin(int dispid, InvokeKind kind) const {
  // InitConnection, DeInitConnection.
  return kind == InvokeKind::kMethod && (dispid == 3 || dispid == 4);
}

AutoValue TDeliverySubSystem3::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                      std::vector<AutoValue>& out) {
  CheckNotBusy();
  // The two properties are read-only; everything else is a method.
  const bool property = dispid == 11 || dispid == 12;
  if (kind == InvokeKind::kPropertyPut || (!property && kind != InvokeKind::kMethod))
    ThrowMemberNotFound(dispid);
  switch (dispid) {
    case 1:
      AppRegistration(Arg<std::string>(in, 0), Arg<std::string>(in, 1));
      return {};
    case 2:
      out.emplace_back(GetDSInfo());
      return {};
    case 3:
      InitConnection();
      return {};
    case 4:
      DeInitConnection(Arg<int32_t>(in, 0));
      return {};
    case 5:
      out.emplace_back(ObjectRef(GetMessageBin()));
      return {};
    case 8:
      PutMessageBin(*MessageArg(in, 0));
      return {};
    case 11:
      return InBoxMessages();
    case 12:
      return OutBoxMessages();
    case 13:
      out.emplace_back(StartTransaction());
      return {};
    case 14:
      CommitTransaction(Arg<std::string>(in, 0));
      return {};
    case 15:
      RollBackTransaction(Arg<std::string>(in, 0));
      return {};
    case 16:
      return InTransaction(Arg<std::string>(in, 0));
    case 17: {
      const std::string transaction = Arg<std::string>(in, 0);
      PutMessageBinTrans(transaction, *MessageArg(in, 1));
      return {};
    }
    case 18:
      out.emplace_back(ObjectRef(GetMessageBinTrans(Arg<std::string>(in, 0))));
      return {};
    case 19:
      out.emplace_back(GetCryptoSrvName());
      return {};
    case 20:
      return GetOutCountFilter(Arg<std::string>(in, 0), Arg<std::string>(in, 1),
                               Arg<std::string>(in, 2));
    case 21:
      out.emplace_back(ObjectRef(GetMessageBinEx()));
      return {};
    case 22:
      out.emplace_back(ObjectRef(GetMessageBinTransEx(Arg<std::string>(in, 0))));
      return {};
    default:
      ThrowMemberNotFound(dispid);
  }
}

}  // namespace velt

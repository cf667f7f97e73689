/*
 * Serves the service's settings, crypto state, logs, queue counts and connection state to bus
 * clients as one automation object. Invoke maps each dispid to a member, refusing any access kind
 * that does not fit it. Getters and setters read and write context_.info, and every setter that
 * takes text or a port validates it first. Crypto answers come from the global module's main
 * crypto object. Log files are opened only inside the log root. Queue answers come from a storage
 * object opened for that call. Connect and status events reach a sink only after SetEventSink has
 * registered the object with the global module.
 */
#include "service/com/opt_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/com/com_ptr.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "platform/unique_fd.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"
#include "service/config/service_storage.h"
#include "service/config/storage_error_text.h"
#include "service/config/system_info.h"
#include "service/service_messages.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"

namespace velt {
namespace {

// Thrown with kHrServiceClosing, a code that Invoke passes on unchanged.
constexpr const char* kClosingText = "The service is being closed. Please, wait.";
// The day GetTimeWorkingExt counts from, so this text stands for the value 0; it is returned for
// an absent date and when there is no connection.
constexpr const char* kZeroDateTime = "30.12.1899 00:00:00";
// The longest folder name accepted, and so the furthest position the first slash may have.
constexpr size_t kMaxLogFolderLength = 64;

bool IsLogFolderChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Splits "<folder>/<yyyymmdd>.log" (folder: 1 to 64 of [A-Za-z0-9_-]); false
// for anything else, so that no other name reaches the file system.
bool SplitLogName(std::string_view name, std::string* folder, std::string* file) {
  const size_t slash = name.find('/');
  // Only the first slash is looked for: "a/b/12345678.log" leaves "b/12345678.log" as the base,
  // which fails the twelve-character check below. A slash at 0 means an empty folder.
  if (slash == std::string_view::npos || slash == 0 || slash > kMaxLogFolderLength) return false;
  const std::string_view dir = name.substr(0, slash);
  const std::string_view base = name.substr(slash + 1);
  for (char c : dir)
    if (!IsLogFolderChar(c)) return false;
  // The base must be exactly eight digits and ".log": "Main_1/12345678.log" passes,
  // "Main/1234.log" does not.
  if (base.size() != 12 || base.substr(8) != ".log") return false;
  for (char c : base.substr(0, 8))
    if (c < '0' || c > '9') return false;
  *folder = dir;
  *file = base;
  return true;
}

[[noreturn]] void RefuseLog(std::string_view member, const std::string& why) {
  throw Error(kErrUnformalized, std::string(member) + ": " + why);
}

// Bytes that are not UTF-8 (or NUL) become U+FFFD: the bus carries only
// UTF-8 text, and a damaged log should still be shown.
std::string AsBusText(std::string bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes other than NUL stay as they are.
    if (c != 0 && c < 0x80) {
      ++i;
      continue;
    }
    // NUL is given length 0 so that it is replaced as well; otherwise Utf8SequenceLength gives the
    // length of the valid sequence starting here, or 0.
    const size_t n = c == 0 ? 0 : Utf8SequenceLength(std::string_view(bytes).substr(i));
    if (n == 0) {
      // One bad byte becomes the three bytes of U+FFFD, and `i` steps over them, so the inserted
      // bytes are not examined again.
      bytes.replace(i, 1, "\xEF\xBF\xBD");
      i += 3;
    } else {
      i += n;
    }
  }
  return bytes;
}

// The length of `s` without a character cut short at its end.
size_t WholeUtf8Prefix(std::string_view s) {
  // Steps back over continuation bytes to the lead byte, looking at no more than the last four
  // bytes. When the lead byte promises more bytes than follow it, the cut sequence is dropped. For
  // a text ending E2 82, the step back to E2 gives length 3 > 2, so two bytes are dropped.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const unsigned char b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t length = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return length > back ? s.size() - back : s.size();
  }
  // Only continuation bytes at the end, or an empty text: nothing is cut.
  return s.size();
}

// Opens `name` below `dir` without following a symbolic link; an empty fd
// with errno ENOENT when it does not exist.
UniqueFd OpenBelow(int dir, const std::string& name, int flags) {
  // With O_NOFOLLOW, a link as the last component makes openat fail with ELOOP, which OpenLog
  // turns into a refusal. O_RDONLY is added to whatever the caller passes.
  return UniqueFd(RetryOnEintr(
      [&] { return ::openat(dir, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
}

// The local wall-clock time of `t` broken down.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct, so no shared buffer is involved; `tm` starts zeroed.
  localtime_r(&secs, &tm);
  return tm;
}

// What a setting may hold: DS3.ini keeps it, and the service and its
// console read it back as one line of a name, a host or a path.
constexpr size_t kMaxSettingLength = 255;
constexpr int32_t kMaxPort = 65535;

[[noreturn]] void RefuseSetting(const char* property, const std::string& why) {
  throw Error(kErrUnformalized,
              std::string("Некорректное значение параметра функции! ") + property + ": " + why);
}

// At most kMaxSettingLength characters of UTF-8 without control characters.
void CheckSettingText(const char* property, const std::string& v) {
  // Utf8Length counts characters, so the limit of 255 is in characters, not bytes.
  if (Utf8Length(v) > kMaxSettingLength)
    RefuseSetting(property, "больше " + std::to_string(kMaxSettingLength) + " символов");
  // Every byte of a multibyte UTF-8 character is 0x80 or more, so only ASCII controls and DEL are
  // refused here.
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      RefuseSetting(property, "управляющий символ в значении");
}

// An IP address or a DNS name (empty: none): letters, digits, '.', '-' and
// the ':' of an IPv6 address.
void CheckHost(const char* property, const std::string& v) {
  // An empty value passes both checks and means no host.
  CheckSettingText(property, v);
  for (char c : v)
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '.' &&
        c != '-' && c != ':')
      RefuseSetting(property, "не адрес и не имя узла");
}

void CheckPort(const char* property, int32_t v) {
  // Zero and negative ports are refused, as is anything above 65535.
  if (v < 1 || v > kMaxPort)
    RefuseSetting(property,
                  "порт от 1 до " + std::to_string(kMaxPort) + ", а не " + std::to_string(v));
}

}  // namespace

TDSOptControl::TDSOptControl(Context context) : context_(std::move(context)) {}

// Unregisters so that the global module never calls OnConnect or OnChangeStatus on a destroyed
// object.
TDSOptControl::~TDSOptControl() { context_.global.UnregisterMonitor(this); }

void TDSOptControl::CheckNotClosing() const {
  if (context_.info.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

std::string TDSOptControl::DSClientName() const { return context_.info.DSName(); }
void TDSOptControl::SetDSClientName(const std::string& v) {
  // Every setter below validates first, so a refused value leaves the stored setting unchanged.
  CheckSettingText("DSClientName", v);
  context_.info.SetDSName(v);
}
std::string TDSOptControl::NodeName() const { return context_.info.NodeName(); }
void TDSOptControl::SetNodeName(const std::string& v) {
  CheckSettingText("NodeName", v);
  context_.info.SetNodeName(v);
}
int32_t TDSOptControl::DSPort() const { return context_.info.NodePort(); }
void TDSOptControl::SetDSPort(int32_t v) {
  CheckPort("DSPort", v);
  context_.info.SetNodePort(v);
}
std::string TDSOptControl::DSIPAdress() const { return context_.info.NodeAddr(); }
void TDSOptControl::SetDSIPAdress(const std::string& v) {
  CheckHost("DSIPAdress", v);
  context_.info.SetNodeAddr(v);
}
std::string TDSOptControl::DNSName() const { return context_.info.NodeDNSName(); }
void TDSOptControl::SetDNSName(const std::string& v) {
  CheckHost("DNSName", v);
  context_.info.SetNodeDNSName(v);
}
bool TDSOptControl::ProxyUse() const { return context_.info.UseProxy(); }
// A bool needs no check; the proxy address and port are validated on their own.
void TDSOptControl::SetProxyUse(bool v) { context_.info.SetUseProxy(v); }
std::string TDSOptControl::ProxyIPAdress() const { return context_.info.ProxyAddr(); }
void TDSOptControl::SetProxyIPAdress(const std::string& v) {
  CheckHost("ProxyIPAdress", v);
  context_.info.SetProxyAddr(v);
}
int32_t TDSOptControl::ProxyPort() const { return context_.info.ProxyPort(); }
void TDSOptControl::SetProxyPort(int32_t v) {
  CheckPort("ProxyPort", v);
  context_.info.SetProxyPort(v);
}
std::string TDSOptControl::KeyPath() const { return context_.info.KeysPath(); }
void TDSOptControl::SetKeyPath(const std::string& v) {
  CheckSettingText("KeyPath", v);
  context_.info.SetKeysPath(v);
}
bool TDSOptControl::ShowDlgNotSentMessages() const {
  return context_.info.ShowDlgNotSentMessages();
}
void TDSOptControl::SetShowDlgNotSentMessages(bool v) {
  context_.info.SetShowDlgNotSentMessages(v);
}
bool TDSOptControl::ChangeCertificate() const { return context_.info.ChangeCertificate(); }
void TDSOptControl::SetChangeCertificate(bool v) { context_.info.SetChangeCertificate(v); }

// Read-only here: Invoke accepts a put on this property but discards the value.
std::string TDSOptControl::LogPath() const { return context_.info.LogRoot(); }

int32_t TDSOptControl::CryptoStatus() const {
  CheckNotClosing();
  const TMainCrypto* crypto = context_.global.main_crypto();
  // A missing crypto layer is reported as fatal, the same as a fatal state.
  if (crypto == nullptr) return ResFatalError;  // no crypto layer
  switch (crypto->State()) {
    case CryptoState::kReady:
      return ResOK;
    case CryptoState::kLight:
      return ResLightError;
    case CryptoState::kFatal:
      // kFatal, and any state the switch does not list, fall through to the fatal result below.
      break;
  }
  return ResFatalError;
}

bool TDSOptControl::IsOnlineLib() const {
  CheckNotClosing();
  const TMainCrypto* crypto = context_.global.main_crypto();
  return crypto != nullptr && crypto->IsOnline();
}

// Unlike CryptoStatus, this and the three members after it answer even while the service is
// closing.
bool TDSOptControl::IsRegister() const {
  const TMainCrypto* crypto = context_.global.main_crypto();
  return crypto != nullptr && crypto->IsRegister();
}

std::string TDSOptControl::CryptoLibVersion() const {
  const TMainCrypto* crypto = context_.global.main_crypto();
  return crypto != nullptr ? crypto->LibraryVersion() : std::string();
}

std::string TDSOptControl::OwnerName() const {
  const TMainCrypto* crypto = context_.global.main_crypto();
  // The owner name may hold bytes that are not UTF-8, so it is passed through AsBusText.
  return crypto != nullptr ? AsBusText(crypto->OwnerName()) : std::string();
}

std::string TDSOptControl::CryptoDate(CryptoDateKind kind) const {
  const TMainCrypto* crypto = context_.global.main_crypto();
  if (crypto == nullptr) return std::string();
  // Read from what the last check kept: the library is not called here.
  const TCryptoValidity validity = crypto->Validity();
  // The order matches CryptoDateKind, as Invoke passes dispid - 213: 213 gives own_from and 218
  // gives ca_to.
  const std::optional<SystemTime>* dates[] = {&validity.own_from,        &validity.own_to,
                                              &validity.crl_this_update, &validity.crl_next_update,
                                              &validity.ca_from,         &validity.ca_to};
  const std::optional<SystemTime>& date = *dates[static_cast<int>(kind)];
  if (!date) return kZeroDateTime;
  const std::tm tm = LocalTm(*date);
  char text[64];
  // Local time as day.month.year hour:minute:second; tm_mon is counted from 0 and tm_year from
  // 1900.
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void TDSOptControl::Connect() {
  CheckNotClosing();
  context_.global.Connect();
}

void TDSOptControl::Disconnect() {
  CheckNotClosing();
  context_.global.Disconnect();
}

UniqueFd TDSOptControl::OpenLog(std::string_view member, const std::string& log_name,
                                uint64_t* size) const {
  std::string folder, file;
  // The name is checked before any file-system call, so no other shape of name is ever opened.
  if (!SplitLogName(log_name, &folder, &file))
    RefuseLog(member, "only a name <folder>/<yyyymmdd>.log of the log folder is served");
  const std::string root_path = context_.info.LogRoot();
  UniqueFd root(
      RetryOnEintr([&] { return ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root) {
    // A missing log root, folder or file returns an empty fd, and the callers answer with empty
    // text rather than an error.
    if (errno == ENOENT) return {};
    throw ErrnoError(errno, "open", root_path);
  }
  // Neither the folder nor the file may be a link: what is served stays
  // inside the log root.
  UniqueFd dir = OpenBelow(root.get(), folder, O_DIRECTORY);
  if (!dir) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR)
      RefuseLog(member, folder + " is not a folder of the log root");
    throw ErrnoError(errno, "open", root_path + folder);
  }
  // Used only in error texts; root_path is joined straight to log_name.
  const std::string path = root_path + log_name;
  // O_NONBLOCK keeps the open from hanging on a FIFO; such a file is then refused by the S_ISREG
  // check.
  UniqueFd fd = OpenBelow(dir.get(), file, O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) RefuseLog(member, log_name + " is a symbolic link");
    throw ErrnoError(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ErrnoError(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) RefuseLog(member, log_name + " is not a regular file");
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

std::string TDSOptControl::GetLog(const std::string& log_name) {
  CheckNotClosing();
  uint64_t size = 0;
  UniqueFd fd = OpenLog("GetLog", log_name, &size);
  if (!fd) return "";
  auto too_large = [&](uint64_t size) {
    RefuseLog("GetLog", log_name + " has " + std::to_string(size) + " bytes, more than the " +
                            std::to_string(kMaxLogSize) + " served");
  };
  // The fstat size is checked before anything is read.
  if (size > kMaxLogSize) too_large(size);
  // The log may grow while it is read: read to its end, but never more
  // than the limit and one byte.
  std::string text;
  size_t got = 0;
  // Starts at the fstat size plus 4096, so a file that grew a little still fits in one pass:
  // 10,000 bytes give a buffer of 14,096.
  size_t room = static_cast<size_t>(size) + 4096;
  for (;;) {
    // The buffer never exceeds the limit plus one byte; filling that extra byte proves the file is
    // over the limit.
    text.resize(std::min(room, kMaxLogSize + 1));
    // The buffer is full and cannot grow any more, so reading stops.
    if (got == text.size()) break;
    const ssize_t n =
        RetryOnEintr([&] { return ::read(fd.get(), text.data() + got, text.size() - got); });
    if (n < 0) throw ErrnoError(errno, "read", context_.info.LogRoot() + log_name);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // The buffer filled: it doubles, up to the cap, for the next read.
    if (got == text.size()) room *= 2;
  }
  // The file grew past the limit while it was read.
  if (got > kMaxLogSize) too_large(got);
  text.resize(got);
  return AsBusText(std::move(text));
}

std::string TDSOptControl::GetLogFrom(const std::string& log_name, int64_t offset,
                                      int64_t* next_offset) {
  CheckNotClosing();
  if (offset < 0) RefuseLog("GetLogFrom", "the offset " + std::to_string(offset) + " is negative");
  uint64_t size = 0;
  UniqueFd fd = OpenLog("GetLogFrom", log_name, &size);
  uint64_t from = static_cast<uint64_t>(offset);
  // No file, or one shorter than what the caller has: the file is new
  // (replaced or made again), and is served from its start.
  if (!fd || from > size) from = 0;
  *next_offset = static_cast<int64_t>(from);
  if (!fd) return "";
  // Only what was there when the call began, and at most one chunk of it:
  // the cost of a call is what it returns, however large the file is.
  std::string text(static_cast<size_t>(std::min<uint64_t>(size - from, kMaxLogChunk)), '\0');
  const ssize_t n =
      fd.ReadAt(from, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (n < 0) throw ErrnoError(errno, "read", context_.info.LogRoot() + log_name);
  // ReadAt may return fewer bytes than asked for; the text shrinks to what was read.
  text.resize(static_cast<size_t>(n));
  // Whole lines; a line longer than a chunk goes in pieces cut between
  // characters. A last line still without its end waits for the next call.
  const size_t line_end = text.rfind('\n');
  size_t keep = line_end != std::string::npos ? line_end + 1 : 0;
  // "ab\ncd" keeps 3 bytes and next_offset moves by 3, so "cd" comes next time. A full chunk
  // without a newline is cut at a character boundary, so a long line still advances. A shorter
  // text without a newline keeps 0, and the offset stays put.
  if (keep == 0 && text.size() == kMaxLogChunk) keep = WholeUtf8Prefix(text);
  text.resize(keep);
  *next_offset = static_cast<int64_t>(from + keep);
  return AsBusText(std::move(text));
}

int32_t TDSOptControl::GetSentMsgCount() {
  CheckNotClosing();
  return context_.info.SentCount;
}

int32_t TDSOptControl::GetReceivedMsgCount() {
  CheckNotClosing();
  return context_.info.ReceivedCount;
}

std::string TDSOptControl::GetTimeWorking() {
  CheckNotClosing();
  if (!context_.info.ConnectionActive) return kZeroDateTime;
  const std::tm tm = LocalTm(context_.info.ConnectedSince());
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

double TDSOptControl::GetTimeWorkingExt() {
  CheckNotClosing();
  if (!context_.info.ConnectionActive) return 0;
  using namespace std::chrono;
  const std::tm tm = LocalTm(context_.info.ConnectedSince());
  const sys_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  const sys_days zero{year{1899} / December / 30};
  const double seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return static_cast<double>((day - zero).count()) + seconds / 86400.0;
}

bool TDSOptControl::IsOnline() {
  CheckNotClosing();
  return context_.info.ConnectionActive;
}

// The queue names of the service storage, as a storage object opened now
// lists them (the global module's own object misses queues that other
// objects created), ordered by name ignoring case, so that the answer does
// not depend on the file system's listing order. `storage` is that object.
std::vector<std::string> TDSOptControl::QueueNames(ComPtr<IQueueStorage>* storage) {
  HRESULT hr = OpenServiceStorage(context_.info, storage, context_.global.storage_factory());
  // A success code without an object is turned into an error, so the dereference below is never on
  // null.
  if (hr == S_OK && !*storage) hr = E_POINTER;
  CheckStorage(hr, "OpenStorage");
  ComPtr<IQueueNavigator> queues;
  CheckStorage((*storage)->QueryInterface(IQueueNavigator::kIid, queues.PutVoid()),
               "QueryInterface(IQueueNavigator)");
  std::vector<std::string> names;
  std::string name;
  for (hr = queues->MoveFirst(&name); hr == S_OK; hr = queues->MoveNext(&name))
    names.push_back(name);
  // Listing ends with not-found (an empty storage) or no-more-entries; any other code throws.
  if (hr != kStorageNotFound && hr != kStorageNoMoreEntries) CheckStorage(hr, "MoveNext");
  // A stable sort keeps names that differ only in case in their listing order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return AsciiStrToLower(a) < AsciiStrToLower(b);
  });
  return names;
}

int32_t TDSOptControl::GetQuereMessageCount(const std::string& queue_name) {
  CheckNotClosing();
  // Stays 0 when no queue matches or when anything fails.
  int32_t count = 0;
  try {
    ComPtr<IQueueStorage> storage;
    for (const std::string& name : QueueNames(&storage)) {
      // The name is matched ignoring case, and only the first matching queue is counted.
      if (!EqualsNoCase(name, queue_name)) continue;
      ComPtr<IMsgQueue> queue;
      CheckStorage(storage->OpenQueue(name, queue.Put()), "OpenQueue");
      ComPtr<IQueueNavigator> messages;
      CheckStorage(queue->QueryInterface(IQueueNavigator::kIid, messages.PutVoid()),
                   "QueryInterface(IQueueNavigator)");
      CheckStorage(messages->GetCount(&count), "GetCount");
      break;
    }
  } catch (const std::exception&) {
    context_.system_log.Write(kLogErr, "Оишбка при запросе количества сообщений в " + queue_name);
  }
  return count;
}

std::string TDSOptControl::GetAllQueres() {
  CheckNotClosing();
  try {
    ComPtr<IQueueStorage> storage;
    std::string text;
    // Every name is preceded by CRLF, so a non-empty answer starts with CRLF; no queues give an
    // empty text.
    for (const std::string& name : QueueNames(&storage)) text += "\r\n" + name;
    return text;
  } catch (const std::exception&) {
    context_.system_log.Write(kLogErr, "Оишбка при запросе Queue Names");
    return "";
  }
}

void TDSOptControl::SetCryptoSRVName(const std::string& v) {
  CheckNotClosing();
  CheckSettingText("SetCryptoSRVName", v);
  context_.info.SetCryptoSrvName(v);
}

std::string TDSOptControl::GetCryptoSrvName() {
  CheckNotClosing();
  return context_.info.CryptoSrvName();
}

void TDSOptControl::SetCryptoSRVAppName(const std::string& v) {
  CheckNotClosing();
  CheckSettingText("SetCryptoSRVAppName", v);
  context_.info.SetCryptoSrvAppName(v);
}

std::string TDSOptControl::GetCryptoSrvAppName() {
  CheckNotClosing();
  return context_.info.CryptoSrvAppName();
}

void TDSOptControl::SetCryptoSRVSession(const std::string& v) {
  CheckNotClosing();
  CheckSettingText("SetCryptoSRVSession", v);
  context_.info.SetCryptoSrvAppSession(v);
}

std::string TDSOptControl::GetCryptoSrvSession() {
  CheckNotClosing();
  return context_.info.CryptoSrvAppSession();
}

int32_t TDSOptControl::GetClientCount() {
  CheckNotClosing();
  // client_count is an optional callback in the context; without it the call fails instead of
  // answering with a number.
  if (!context_.client_count)
    throw Error(kErrUnformalized, "the number of registered applications is not available");
  return context_.client_count();
}

std::string TDSOptControl::GetDSVersion() {
  CheckNotClosing();
  return GetProgramVersion();
}

void TDSOptControl::ForceExit() {
  TLocalDSInfo& info = context_.info;
  if (info.loop == nullptr || info.MainWindow == nullptr)
    throw Error(kErrUnformalized, "the service has no main window to stop");
  // Only posts the stop message to the main window's loop; the call returns before the service
  // stops.
  info.loop->Post(info.MainWindow, kMsgStopService);
}

void TDSOptControl::SetEventSink(EventSink* sink) {
  // A null sink detaches even while the service is closing; attaching a sink needs the service
  // open.
  if (sink == nullptr) {
    sink_ = nullptr;
    context_.global.UnregisterMonitor(this);
    return;
  }
  CheckNotClosing();
  context_.global.RegisterMonitor(this);
  sink_ = sink;
}

void TDSOptControl::OnConnect(int code, const std::string& text) {
  // Event 1 carries the connect code and text as an int32 and a string; event 2 below carries a
  // status change the same way.
  if (sink_) sink_->Fire(1, {AutoValue(int32_t{code}), AutoValue(text)});
}

void TDSOptControl::OnChangeStatus(int code, const std::string& text) {
  if (sink_) sink_->Fire(2, {AutoValue(int32_t{code}), AutoValue(text)});
}

const InterfaceInfo& TDSOptControl::Interface() const {
  // Looked up once; the static keeps a null result too, so a missing interface throws on every
  // call.
  static const InterfaceInfo* iface = FindInterface("IDSOptControl");
  if (iface == nullptr) throw Error(E_UNEXPECTED, "IDSOptControl is not in the type library");
  return *iface;
}

const InterfaceInfo* TDSOptControl::Events() const { return FindInterface("IDSOptEvents"); }

bool TDSOptControl::FinishesLater(int dispid, InvokeKind kind) const {
  // Only Connect finishes later; its result reaches the client through `done`.
  return kind == InvokeKind::kMethod && dispid == 224;  // Connect
}

void TDSOptControl::InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                MemberDone done) {
  if (!FinishesLater(dispid, kind)) AutomationObject::InvokeLater(dispid, kind, in, done);
  CheckNotClosing();
  context_.global.Connect(std::move(done));
}

bool TDSOptControl::NeedsAdmin(int dispid, InvokeKind kind) const {
  // Every property put needs an administrator; of the methods, only those listed below do.
  if (kind == InvokeKind::kPropertyPut) return true;
  if (kind != InvokeKind::kMethod) return false;
  switch (dispid) {
    case 224:  // Connect
    case 225:  // Disconnect
    case 226:  // GetLog
    case kGetLogFromDispid:
    case 237:  // SetCryptoSRVName
    case 241:  // SetCryptoSRVAppName
    case 242:  // SetCryptoSRVSession
    case 246:  // ForceExit
      return true;
    default:
      return false;
  }
}

AutoValue TDSOptControl::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                std::vector<AutoValue>& out) {
  try {
    const bool get = kind == InvokeKind::kPropertyGet;
    const bool put = kind == InvokeKind::kPropertyPut;
    // Properties with a put, then read-only properties, then methods.
    const bool settable = (dispid >= 201 && dispid <= 211) || dispid == 245 || dispid == 247;
    const bool read_only = dispid >= 212 && dispid <= 222;
    if ((put && !settable) || (get && !settable && !read_only) ||
        (kind == InvokeKind::kMethod && (settable || read_only)))
      ThrowMemberNotFound(dispid);
    switch (dispid) {
      case 201:
        if (!put) return DSClientName();
        SetDSClientName(Arg<std::string>(in, 0));
        return {};
      case 202:
        if (!put) return NodeName();
        SetNodeName(Arg<std::string>(in, 0));
        return {};
      case 203:
        if (!put) return DSPort();
        SetDSPort(Arg<int32_t>(in, 0));
        return {};
      case 204:
        if (!put) return DSIPAdress();
        SetDSIPAdress(Arg<std::string>(in, 0));
        return {};
      case 205:
        if (!put) return DNSName();
        SetDNSName(Arg<std::string>(in, 0));
        return {};
      case 206:
        if (!put) return ProxyUse();
        SetProxyUse(Arg<bool>(in, 0));
        return {};
      case 207:
        if (!put) return ProxyIPAdress();
        SetProxyIPAdress(Arg<std::string>(in, 0));
        return {};
      case 208:
        if (!put) return ProxyPort();
        SetProxyPort(Arg<int32_t>(in, 0));
        return {};
      case 209:  // ShowKeyPath: accepted, nothing kept
        // The value is type-checked by Arg and dropped, and a get always answers false.
        if (!put) return false;
        (void)Arg<bool>(in, 0);  // checked, not kept
        return {};
      case 210:
        if (!put) return KeyPath();
        SetKeyPath(Arg<std::string>(in, 0));
        return {};
      case 211:  // LogPath: fixed
        if (!put) return LogPath();
        (void)Arg<std::string>(in, 0);
        return {};
      case 212:
        return CryptoStatus();
      case 213:  // notBefore .. CA_To: empty without a crypto layer
      case 214:
      case 215:
      case 216:
      case 217:
      case 218:
        // dispid - 213 indexes CryptoDate's array in order; without a crypto layer the answer is
        // empty text.
        return CryptoDate(static_cast<CryptoDateKind>(dispid - 213));
      case 219:
        return CryptoLibVersion();
      case 220:
        return OwnerName();
      case 221:
        return IsRegister();
      case 222:
        return IsOnlineLib();
      case 224:
        Connect();
        return {};
      case 225:
        Disconnect();
        return {};
      case 226:
        return GetLog(Arg<std::string>(in, 0));
      case kGetLogFromDispid: {
        int64_t next = 0;
        // The text goes out through `out`, and the next offset is the call's result.
        out.emplace_back(GetLogFrom(Arg<std::string>(in, 0), Arg<int64_t>(in, 1), &next));
        return next;
      }
      case 227:
        return GetSentMsgCount();
      case 228:
        return GetReceivedMsgCount();
      case 229:
        return GetTimeWorking();
      case 230:
        return GetTimeWorkingExt();
      case 231:
        return IsOnline();
      case 234:
        return GetQuereMessageCount(Arg<std::string>(in, 0));
      case 235:
        out.emplace_back(GetAllQueres());
        return {};
      case 237:
        SetCryptoSRVName(Arg<std::string>(in, 0));
        return {};
      case 238:
        return GetCryptoSrvName();
      case 239:
        return GetCryptoSrvAppName();
      case 240:
        return GetCryptoSrvSession();
      case 241:
        SetCryptoSRVAppName(Arg<std::string>(in, 0));
        return {};
      case 242:
        SetCryptoSRVSession(Arg<std::string>(in, 0));
        return {};
      case 243:
        out.emplace_back(GetClientCount());
        return {};
      case 244:
        out.emplace_back(GetDSVersion());
        return {};
      case 245:
        if (!put) return ShowDlgNotSentMessages();
        SetShowDlgNotSentMessages(Arg<bool>(in, 0));
        return {};
      case 246:
        ForceExit();
        return {};
      case 247:
        if (!put) return ChangeCertificate();
        SetChangeCertificate(Arg<bool>(in, 0));
        return {};
      default:
        // Dispids 223, 232, 233 and 236, and any above 247, reach here, unless one of them is
        // kGetLogFromDispid.
        ThrowMemberNotFound(dispid);
    }
  } catch (const Error& e) {
    // The closing state and the call's own faults keep their codes; every
    // other failure reaches the client as E_UNEXPECTED with its text.
    if (e.code() == kHrServiceClosing || IsDispatchCode(e.code())) throw;
    // Only velt::Error is converted here; the code is replaced and the message kept, and
    // exceptions of other types pass through unchanged.
    throw Error(kErrUnformalized, e.what());
  }
}

}  // namespace velt

/*
 * Runs one client connection of the node in three stages: identification, then authorization, then
 * a command loop. Authorization uses fixed challenge texts or, with a crypto context, the key
 * exchange. The loop serves uploads, downloads, acknowledgements and waits for notification.
 * Commands arrive through ReceiveExpected or the loop's own ReceiveCommand. Every broken rule goes
 * to Refuse, which logs it and sends BadCommand with the text in Windows-1251. Uploads go into the
 * sender's partial file in the shared spool and are routed once the blob passes its check;
 * downloads stream spool files in pieces, shaped by the shared fault plan.
 */
#include "tools/veltnode/node_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text_encoding.h"
#include "service/protocol/identity_info.h"
#include "service/protocol/plain_authorization.h"
#include "service/protocol/protocol_errors.h"
#include "tools/veltnode/blob_routing.h"
#include "tools/veltnode/node_crypto.h"
#include "tools/veltnode/node_identification.h"

namespace velt {
namespace {

// Ends the session without a failure: the node refused the client and
// closes the connection.
struct SessionEnd {};

// Caps on handshake data, checked before any buffer is sized, so a declared length never sets a
// large allocation.
constexpr uint32_t kMaxIdentificationBytes = 1u << 20;
constexpr uint32_t kMaxAuthorizationBytes = 4096;
// A handshake step with keys carries the sender's certificates.
constexpr uint32_t kMaxAuthenticationBytes = 64 * 1024;
// Uploads and downloads move at most this many bytes per read or write.
constexpr size_t kDataPiece = 256 * 1024;
// Poll period of the wait loops, so Terminated() is noticed within about this time.
constexpr int kPollMs = 200;

#define VELT_STRINGIFY2(x) #x
#define VELT_STRINGIFY(x) VELT_STRINGIFY2(x)
// Two-level stringify, so the version macros expand to their values before being quoted.
constexpr const char* kNodeVersion =
    "veltnode " VELT_STRINGIFY(VELT_VERSION_MAJOR) "." VELT_STRINGIFY(
        VELT_VERSION_MINOR) "." VELT_STRINGIFY(VELT_VERSION_PATCH) "." VELT_STRINGIFY(VELT_VERSION_TWEAK);

// A refusal's text as a real node sends it: in Windows-1251. A character
// without a Windows-1251 form (a configured fault text may hold one) or a
// byte that is not UTF-8 goes as "?": the text is only a diagnostic, and
// the refusal itself must still go out.
std::string RefusalText(std::string_view utf8) {
  // Fast path: the whole text converts at once; it is rebuilt character by character only on
  // failure.
  try {
    return Utf8ToCp1251(utf8);
  } catch (const Error&) {
  }
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    // Sequence length from the lead byte; a stray continuation byte counts as one. n is clipped at
    // the end, so a truncated sequence is tried, fails and becomes "?". Example: a four-byte
    // character has lead 0xF0, gets n = 4, and becomes one "?".
    size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, utf8.size() - i);
    try {
      out += Utf8ToCp1251(utf8.substr(i, n));
      i += n;
    } catch (const Error&) {
      out += '?';
      // One "?" per character: skip the lead and what continues it.
      for (++i; i < utf8.size() && (static_cast<uint8_t>(utf8[i]) & 0xC0) == 0x80;) ++i;
    }
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHexBytes(out, bytes);
  return out;
}

// A name the node hands to its crypto layer: it fits the library's
// zero-terminated name field and holds no control character.
bool IsCryptoName(std::string_view name) {
  // The >= leaves room for the field's terminating zero.
  if (name.size() >= kCryptoNameField) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Each read takes and clears the whole counter; the loop ends when the nonblocking read fails.
void DrainEventFd(int fd) {
  uint64_t count;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

// Uploads are written by OnSend into the sender's own partial directory, not
// by ReceiveToFile, so the transport's raw directory is only the parent.
TNodeSession::TNodeSession(int fd, TNodeContext& context)
    : TDSSocket(fd, context.log, JoinPath(context.spool.root(), "partial")), context_(context) {
  // Subscribed with the spool in Serve and polled by WaitForNotify; nonblocking so that
  // DrainEventFd stops once it is empty.
  wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_) ThrowErrno("cannot create an eventfd");
}

TNodeSession::~TNodeSession() {
  // key_ is set only after Identify accepts a dsname; this undoes Serve's Subscribe for the same
  // descriptor.
  if (!key_.empty()) context_.spool.Unsubscribe(key_, wake_fd_.get());
}

std::string TNodeSession::Who() const { return participant_.empty() ? "?" : participant_; }

void TNodeSession::RunSession() {
  try {
    // A stage that returns false has already refused or lost the connection, so nothing more is
    // sent here.
    if (!Identify() || !Authorize()) return;
    Serve();
  } catch (const SessionEnd&) {
    // Refused; the connection closes.
  }
}

// ---------------------------------------------------------------------------
// Identification and authorization.

bool TNodeSession::Identify() {
  context_.log.Write(kLogInf, "Identification ...");
  std::vector<uint8_t> data;
  // The document and its CRC: at least the 4 bytes of the CRC.
  if (!ReceiveExpected(kCmdAuthorization, 4, kMaxIdentificationBytes, data)) return false;
  // ReceiveExpected's minimum of 4 keeps this subtraction from underflowing. The last four bytes
  // are a big-endian CRC-32 of the text before them, the layout the node uses for its own answer
  // below.
  std::span<const uint8_t> text(data.data(), data.size() - 4);
  uint32_t carried = (uint32_t{data[data.size() - 4]} << 24) |
                     (uint32_t{data[data.size() - 3]} << 16) |
                     (uint32_t{data[data.size() - 2]} << 8) | data[data.size() - 1];
  if (carried != Crc32(text)) {
    Refuse("identification CRC mismatch");
    return false;
  }
  TIdentityInfo client;
  if (client.FromText(text) != 0) {
    Refuse("identification document does not parse: " + client.error_text());
    return false;
  }
  // With keys, AuthorizeWithKeys later checks the client's answer against this name; without keys
  // the name is taken as given.
  participant_ =
      client.document().child("identification").child("client_info").child("dsname").child_value();
  if (participant_.empty()) {
    Refuse("identification document names no dsname");
    return false;
  }
  // key_ selects the participant's area in the spool for every later lookup.
  key_ = ParticipantKey(participant_);
  context_.log.Write(kLogInf, "Client " + participant_ + " (" + key_ + ")");
  context_.log.Write(kLogDbg, client.ToUtf8());

  // Checked only with crypto, because only then is the name passed to the crypto layer.
  if (context_.crypto != nullptr && !IsCryptoName(participant_)) {
    Refuse("identification names a dsname the node cannot look up");
    return false;
  }

  TIdentityValues values;
  values.ds_name = context_.options.node_name;
  values.program_version = kNodeVersion;
  values.os_name = "LINUX";
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &values.local_time);
  // tm_gmtoff is seconds east of UTC, and integer division drops partial hours: +5:45 (20700 s)
  // gives 5.
  values.time_zone_hours = static_cast<int>(values.local_time.tm_gmtoff / 3600);
  std::string answer;
  try {
    if (context_.crypto != nullptr) {
      TIdentificationCrypto sent = context_.crypto->IdentificationFor(participant_);
      answer = NodeIdentificationText(values, &sent);
    } else {
      answer = NodeIdentificationText(values, nullptr);
    }
  } catch (const Error& e) {
    context_.log.Write(kLogErr, std::string("Own identification document: ") + e.what());
    Refuse("node identification failed");
    return false;
  }
  uint8_t crc[4];
  // Appended big-endian, the same layout as the CRC checked on the client's document.
  StoreBe32(crc, Crc32(AsBytes(answer)));
  answer.append(reinterpret_cast<const char*>(crc), 4);
  return SendCommand(BuildCommand(kCmdAuthorization, static_cast<uint32_t>(answer.size()), 0)) &&
         SendBlock(AsBytes(answer));
}

bool TNodeSession::Authorize() {
  if (context_.crypto != nullptr) return AuthorizeWithKeys();
  context_.log.Write(kLogInf, "Authorization of " + participant_);
  std::vector<uint8_t> data;
  // RequestAuthorization carries no data, so both the minimum and the maximum size are 0.
  if (!ReceiveExpected(kCmdRequestAuthorization, 0, 0, data)) return false;

  // The client proves it knows the server text by echoing our challenge with it.
  std::string challenge = "NODE-CHALLENGE-" + Hex(RandomBytes(8));
  if (!SendCommand(BuildCommand(kCmdAuthorization, static_cast<uint32_t>(challenge.size()), 0)) ||
      !SendBlock(AsBytes(challenge))) {
    return false;
  }
  if (!ReceiveExpected(kCmdAuthorization, 1, kMaxAuthorizationBytes, data)) return false;
  std::string expected = challenge + ":" + std::string(kPlainServerText);
  if (std::string(data.begin(), data.end()) != expected) {
    Refuse("authorization answer is wrong");
    return false;
  }

  // Then the client's challenge, the fixed client text, answered in kind.
  if (!SendCommand(BuildCommand(kCmdRequestAuthorization, 0, 0))) return false;
  if (!ReceiveExpected(kCmdAuthorization, 1, kMaxAuthorizationBytes, data)) return false;
  if (std::string(data.begin(), data.end()) != kPlainClientText) {
    Refuse("authorization challenge is wrong");
    return false;
  }
  std::string answer = std::string(kPlainClientText) + ":" + std::string(kPlainServerText);
  if (!SendCommand(BuildCommand(kCmdAuthorization, static_cast<uint32_t>(answer.size()), 0)) ||
      !SendBlock(AsBytes(answer))) {
    return false;
  }
  context_.log.Write(kLogInf, "Authorized " + participant_);
  return true;
}

// The node's challenge and the check of the client's answer (made by the
// participant the client's document names), then the node's answer to the
// client's challenge. A failed step is refused and ends the session.
bool TNodeSession::AuthorizeWithKeys() {
  context_.log.Write(kLogInf, "Authorization of " + participant_ + " with keys");
  std::vector<uint8_t> data;
  if (!ReceiveExpected(kCmdRequestAuthorization, 0, 0, data)) return false;
  std::vector<uint8_t> challenge;
  // Kept across both steps, because the answer is verified by the same worker that built the
  // challenge.
  std::unique_ptr<TChildCrypto> worker;
  try {
    worker = context_.crypto->CreateWorker();
    challenge = worker->BuildAuthentication();
  } catch (const std::exception& e) {
    Refuse(std::string("node challenge failed: ") + e.what());
    return false;
  }
  if (!SendCommand(BuildCommand(kCmdAuthorization, static_cast<uint32_t>(challenge.size()), 0)) ||
      !SendBlock(challenge)) {
    return false;
  }
  if (!ReceiveExpected(kCmdAuthorization, 1, kMaxAuthenticationBytes, data)) return false;
  try {
    worker->VerifyAuthentication(data, participant_);
  } catch (const std::exception& e) {
    Refuse(std::string("authorization answer refused: ") + e.what());
    return false;
  }

  if (!SendCommand(BuildCommand(kCmdRequestAuthorization, 0, 0))) return false;
  if (!ReceiveExpected(kCmdAuthorization, 1, kMaxAuthenticationBytes, data)) return false;
  std::vector<uint8_t> answer;
  try {
    // A separate answer worker makes the node's reply to the client's challenge and is released at
    // once.
    answer = context_.crypto->CreateAnswerWorker()->ProcessAuthentication(data);
  } catch (const std::exception& e) {
    Refuse(std::string("authorization challenge refused: ") + e.what());
    return false;
  }
  if (!SendCommand(BuildCommand(kCmdAuthorization, static_cast<uint32_t>(answer.size()), 0)) ||
      !SendBlock(answer)) {
    return false;
  }
  context_.log.Write(kLogInf, "Authorized " + participant_ + " with keys");
  return true;
}

// Reads one command and its data. It refuses a command on the fault plan's bad list, an unexpected
// command, or a size outside [min_size, max_size]. Example: Identify passes a minimum of 4, so a
// 3-byte document is refused before any data is read.
bool TNodeSession::ReceiveExpected(uint8_t expected, uint32_t min_size, uint32_t max_size,
                                   std::vector<uint8_t>& data) {
  CommandBlock command;
  if (!ReceiveCommand(command)) {
    // A failed read on a live connection is answered as a bad block; a closed or terminated
    // connection gets no answer.
    if (Connected() && !Terminated()) Refuse("command block check failed");
    return false;
  }
  if (auto text = context_.faults.BadCommandText(command)) {
    // Drains the command's data, so the stream stays aligned on the next command block.
    DiscardData(command);
    Refuse(*text);
    return false;
  }
  if (command.command() != expected) {
    Refuse("expected " + CommandName(expected) + ", got " + CommandName(command.command()));
    return false;
  }
  if (command.size() < min_size || command.size() > max_size) {
    Refuse(CommandName(expected) + " of " + std::to_string(command.size()) + " bytes refused");
    return false;
  }
  data.resize(command.size());
  return ReceiveBlock(data) == data.size();
}

// ---------------------------------------------------------------------------
// The exchange.

void TNodeSession::Serve() {
  // Subscribing lets the spool wake WaitForNotify through wake_fd_ for this participant's key.
  context_.spool.Subscribe(key_, wake_fd_.get());
  while (!Terminated() && Connected()) {
    CommandBlock command;
    if (!ReceiveCommand(command)) {
      if (Connected() && !Terminated()) Refuse("command block check failed");
      // After a bad block the loop goes on; it exits once the connection is gone or the session is
      // terminated.
      continue;
    }
    if (auto text = context_.faults.BadCommandText(command)) {
      DiscardData(command);
      Refuse(*text);
      continue;
    }
    try {
      switch (command.command()) {
        case kCmdWantToReceive:
          OnWantToReceive(command);
          break;
        case kCmdWantToSend:
          OnWantToSend(command);
          break;
        case kCmdSend:
          OnSend(command);
          break;
        case kCmdWaitForNotify:
          WaitForNotify();
          break;
        case kCmdBadCommand:
          // The client refused what we sent (a message that failed its
          // check); it asks again with its next "WantToReceive".
          context_.log.Write(kLogErr,
                             Who() + " refused with code " + std::to_string(command.size()));
          break;
        case kCmdGoodBye:
          context_.log.Write(kLogInf, Who() + " said GoodBye");
          return;
        default:
          DiscardData(command);
          Refuse("unexpected command " + CommandName(command.command()));
          break;
      }
    } catch (const EDSLightError& e) {
      Refuse(e.what());
    }
  }
}

void TNodeSession::OnWantToReceive(const CommandBlock& command) {
  // An empty name is allowed: it asks for the first message with nothing to acknowledge.
  std::string id = CheckedMessageName(command, /*allow_empty=*/true);
  if (!id.empty()) {
    if (auto last = context_.spool.Find(key_, id)) {
      // The offset is how many bytes the client holds. Example: for a 1000-byte entry, offset 1000
      // acknowledges it and the first remaining message is offered, and offset 400 resumes at byte
      // 400. An offset above 1000, or an unknown id, falls through to the first message.
      if (command.offset() == last->size) {
        // The client stored it whole: this is its acknowledgement.
        context_.spool.Acknowledge(key_, id);
        context_.log.Write(kLogInf, Who() + " acknowledged " + id);
      } else if (command.offset() < last->size) {
        SendMessage(*last, command.offset());
        return;
      }
    }
  }
  if (auto next = context_.spool.First(key_)) {
    SendMessage(*next, 0);
  } else {
    SendCommand(BuildCommand(kCmdNothingToReceive, 0, 0, id));
  }
}

void TNodeSession::OnWantToSend(const CommandBlock& command) {
  std::string id = CheckedMessageName(command);
  uint32_t size = command.size();
  // The continue-other fault is taken once and answered before the announced message is checked.
  if (auto other = context_.faults.TakeContinueOther()) {
    uint64_t held = context_.spool.HeldBytes(key_, *other);
    context_.log.Write(kLogInf, "Fault: asking " + Who() + " to continue " + *other);
    // The held byte count fills both the size and the held field of the answer.
    SendReceiveResult(*other, static_cast<uint32_t>(held), static_cast<uint32_t>(held));
    return;
  }
  if (context_.spool.IsCompleted(key_, id)) {
    SendReceiveResult(id, size, size);
    return;
  }
  uint64_t held = context_.spool.HeldBytes(key_, id);
  // Held at or above the announced size: a file of exactly that size is routed only if
  // BlobFileIsWhole passes, and any other is deleted so the upload restarts at 0. Example: size
  // 500 with 500 held and a good blob is routed at once; 600 held is deleted.
  if (held > 0 && held >= size) {
    // The whole blob arrived but the connection broke before it was
    // checked; check it now rather than claim bytes that may be wrong.
    std::string path = context_.spool.PartialPath(key_, id);
    if (held == size && BlobFileIsWhole(path)) {
      context_.spool.Route(key_, id);
      SendReceiveResult(id, size, size);
      return;
    }
    context_.spool.DeletePartial(key_, id);
    held = 0;
  }
  // Only another partial with bytes held is named, so the client resumes that one first.
  if (context_.faults.continue_partials()) {
    for (const auto& [other, other_held] : context_.spool.Partials(key_)) {
      if (other != id && other_held > 0) {
        SendReceiveResult(other, static_cast<uint32_t>(other_held),
                          static_cast<uint32_t>(other_held));
        return;
      }
    }
  }
  // The held field tells the client where to resume this message.
  SendReceiveResult(id, size, static_cast<uint32_t>(held));
}

void TNodeSession::OnSend(const CommandBlock& command) {
  try {
    CheckSendCommand(command);
  } catch (const EDSLightError& e) {
    // Without a trustworthy name or offset the data cannot even be skipped.
    Refuse(e.what());
    // SessionEnd unwinds out of Serve to RunSession, which ends the connection without a failure.
    throw SessionEnd{};
  }
  std::string id = command.name();
  uint32_t size = command.size();
  uint32_t offset = command.offset();
  uint64_t length = size - offset;
  // A message shorter than the blob trailer cannot be a whole blob; its data is skipped so the
  // stream stays aligned.
  if (size < kBlobTrailerSize) {
    Discard(length);
    Refuse("message " + id + " is shorter than its trailer");
    return;
  }
  // A resend of a message already routed is skipped and answered as complete.
  if (context_.spool.IsCompleted(key_, id)) {
    Discard(length);
    SendReceiveResult(id, size, size);
    return;
  }
  std::string path = context_.spool.PartialPath(key_, id);
  // A fresh upload first takes the spare that PrepareSpare made after the previous upload.
  if (offset == 0) context_.spool.TakeSpare(key_, path);
  // The upload is part of the spool: it reaches the disk through the
  // spool's file system.
  FileSystem& fs = context_.spool.file_system();
  // O_NOFOLLOW refuses a symbolic link at the partial path.
  UniqueFd file = fs.Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (!file) ThrowErrno("cannot open", path);
  off_t held = ::lseek(file.get(), 0, SEEK_END);
  if (held < 0) ThrowErrno("cannot seek", path);
  // A resume may start only at or before what the node holds; any bytes past the offset are cut
  // off next.
  if (offset > static_cast<uint64_t>(held)) {
    Discard(length);
    Refuse("message " + id + ": offset " + std::to_string(offset) + " beyond the " +
           std::to_string(held) + " bytes held");
    return;
  }
  // The file always ends where the received bytes end, so its size is what
  // the node holds.
  if (!fs.Truncate(file, offset)) ThrowErrno("cannot truncate", path);

  // The drop point, if any, is chosen per upload and counts bytes of this command's data.
  std::optional<uint64_t> drop_at = context_.faults.ReceiveDropPoint(length);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kDataPiece, length)));
  uint64_t received = 0;
  while (received < length) {
    if (drop_at && received == *drop_at) {
      context_.log.Write(kLogInf, "Fault: dropping the connection after " +
                                      std::to_string(received) + " bytes of " + id);
      Close();
      return;
    }
    // Pieces stop exactly at the drop point. Example: length 600000 and drop at 300000 give pieces
    // of 262144 and 37856, then the connection closes.
    uint64_t limit = drop_at ? *drop_at : length;
    size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - received));
    size_t got = ReceiveBlock(std::span(piece.data(), want));
    if (!fs.WriteAt(file, offset + received, std::span(piece.data(), got)))
      ThrowErrno("cannot write", path);
    received += got;
    if (got < want) return;  // the connection ended; the partial file stays
  }
  // Synced before the check, which is why Route is told data_synced.
  if (!fs.Sync(file)) ThrowErrno("cannot sync", path);
  if (!BlobFileIsWhole(path)) {
    context_.spool.DeletePartial(key_, id);
    context_.log.Write(kLogErr, "Message " + id + " from " + Who() + " failed its CRC check");
    Refuse("message " + id + " failed its CRC check");
    return;
  }
  context_.spool.Route(key_, id, /*data_synced=*/true);
  SendReceiveResult(id, size, size);
  // Prepares the next upload's spare after the answer has gone out.
  context_.spool.PrepareSpare(key_);
}

void TNodeSession::WaitForNotify() {
  // Clears wake-ups from before this request; messages already waiting are checked directly next.
  DrainEventFd(wake_fd_.get());
  if (context_.spool.Count(key_) > 0) {
    SendCommand(BuildCommand(kCmdNotify, 0, 0));
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::optional<int> idle_ms = context_.faults.notify_on_idle_ms();
  while (!Terminated() && Connected()) {
    pollfd fds[2] = {{socket_fd(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int ready = RetryOnEintr([&] { return ::poll(fds, 2, kPollMs); });
    if (ready < 0) ThrowErrno("cannot poll");
    if (fds[1].revents & POLLIN) {
      DrainEventFd(wake_fd_.get());
      SendCommand(BuildCommand(kCmdNotify, 0, 0));
      return;
    }
    // The client's next command, or its FIN, is read by the command loop.
    if (fds[0].revents != 0) return;
    // Measured from the start of the wait, so idle Notify goes out at most once per request.
    if (idle_ms &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(*idle_ms)) {
      SendCommand(BuildCommand(kCmdNotify, 0, 0));
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Data and small answers.

void TNodeSession::SendMessage(const TSpoolEntry& entry, uint32_t offset) {
  UniqueFd file = UniqueFd::Open(entry.path, O_RDONLY | O_CLOEXEC);
  if (!file) ThrowErrno("cannot open", entry.path);
  uint32_t size = static_cast<uint32_t>(entry.size);
  uint64_t length = size - offset;
  if (!SendCommand(BuildCommand(kCmdSend, size, offset, entry.id))) return;

  TSendFaults faults = context_.faults.SendFaults(length);
  // Streaming stops at the earliest of the message end, the drop point and the stall point.
  // Example: length 10000, drop 4000 and stall 7000 give a limit of 4000, followed by a close.
  uint64_t limit =
      std::min({length, faults.drop_at.value_or(length), faults.stall_at.value_or(length)});
  std::vector<uint8_t> piece(
      static_cast<size_t>(std::min<uint64_t>(kDataPiece, std::max<uint64_t>(limit, 1))));
  for (uint64_t sent = 0; sent < limit;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - sent));
    ssize_t r = file.ReadAt(offset + sent, std::span(piece.data(), n));
    if (r < 0) ThrowErrno("cannot read", entry.path);
    if (static_cast<size_t>(r) < n)
      throw Error(EIO, "spool file shorter than expected: " + entry.path);
    // corrupt_at counts bytes of this send; only the buffered piece holding it is changed, so the
    // spool file stays intact.
    if (faults.corrupt_at && *faults.corrupt_at >= sent && *faults.corrupt_at < sent + n) {
      context_.log.Write(kLogInf, "Fault: corrupting byte " +
                                      std::to_string(offset + *faults.corrupt_at) + " of " +
                                      entry.id);
      piece[*faults.corrupt_at - sent] ^= 0x5A;
    }
    if (!SendBlock(std::span<const uint8_t>(piece.data(), n))) return;
    sent += n;
  }
  if (limit == length) return;
  // When the drop and the stall fall on the same byte, the drop wins.
  if (faults.drop_at && *faults.drop_at == limit) {
    context_.log.Write(kLogInf, "Fault: dropping the connection after " + std::to_string(limit) +
                                    " bytes of " + entry.id);
    Close();
    return;
  }
  context_.log.Write(kLogInf,
                     "Fault: stalling after " + std::to_string(limit) + " bytes of " + entry.id);
  Stall();
}

// Keeps the connection open without sending. It reads and throws away whatever arrives until the
// client closes, a read error occurs or the session is terminated.
void TNodeSession::Stall() {
  uint8_t junk[4096];
  while (!Terminated() && Connected()) {
    pollfd p{socket_fd(), POLLIN, 0};
    int ready = RetryOnEintr([&] { return ::poll(&p, 1, kPollMs); });
    if (ready < 0) ThrowErrno("cannot poll");
    if (ready == 0) continue;
    ssize_t n = RetryOnEintr([&] { return ::recv(socket_fd(), junk, sizeof junk, MSG_DONTWAIT); });
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) Close();
  }
}

void TNodeSession::SendReceiveResult(std::string_view id, uint32_t size, uint32_t held) {
  SendCommand(BuildCommand(kCmdReceiveResult, size, held, id));
}

// Logs the reason in UTF-8, then sends BadCommand sized by the converted text, followed by that
// text.
void TNodeSession::Refuse(std::string_view text) {
  context_.log.Write(kLogErr, "Refused " + Who() + ": " + std::string(text));
  const std::string sent = RefusalText(text);
  if (SendCommand(BuildCommand(kCmdBadCommand, static_cast<uint32_t>(sent.size()), 0))) {
    SendBlock(AsBytes(sent));
  }
}

// Only the data of Authorization and Send is skipped; for Send it is size minus offset, and an
// offset beyond size skips nothing.
void TNodeSession::DiscardData(const CommandBlock& command) {
  if (command.command() == kCmdAuthorization) {
    Discard(command.size());
  } else if (command.command() == kCmdSend && command.offset() <= command.size()) {
    Discard(command.size() - command.offset());
  }
}

// Reads and drops count bytes in pieces; it stops early on a short read, a lost connection or
// termination.
void TNodeSession::Discard(uint64_t count) {
  std::vector<uint8_t> junk(static_cast<size_t>(std::min<uint64_t>(count, kDataPiece)));
  while (count > 0 && Connected() && !Terminated()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(count, junk.size()));
    size_t got = ReceiveBlock(std::span(junk.data(), want));
    count -= got;
    if (got < want) return;
  }
}

}  // namespace velt

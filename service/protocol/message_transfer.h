// TMessageTransfer: the two steps of every session round with the node.
//
// The receive step asks the node for one message, writing it into a raw
// file in "<home>/RawMsg" as it arrives, takes the checked file into the in
// queue by renaming it (IMessageFiles::AdoptFile) and records it in
// "LastMsg.dat" (31 bytes: 27-byte zero-padded identifier, 32-bit
// little-endian blob size); that record, sent with the next request, is the
// acknowledgement. A partial raw file is resumed from 100 bytes before its
// end. The send step offers the first message of the out queue, sends it
// from its queue file in blocks, and removes it only when the node reports,
// under its identifier, an offset equal to its full size. Neither step
// holds a message whole in memory.
//
// A received blob the storage refuses for what it is (a broken trailer or
// envelope, an identifier that cannot name a file) is moved into
// "RawMsg/Rejected" for the operator and acknowledged, so it never blocks
// reception; a storage failure of the moment (a full disk) leaves the raw
// file and pauses reception with a doubling back-off. An outgoing message
// that names no recipient, or that the node refuses kMaxRefusals times, is
// set aside into the dead-letter queue (TOutRejected) and the next one goes.
//
// Runs on the session thread only. Unexpected answers throw EDSLightError;
// other storage failures are logged and leave the message where it was.
#ifndef VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_
#define VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/file_system.h"
#include "platform/spare_file_maker.h"
#include "platform/unique_fd.h"
#include "service/config/hex_code.h"
#include "service/config/local_ds_info.h"
#include "service/protocol/ds_socket.h"
#include "service/translators/out_rejected.h"
#include "service/translators/outgoing_check.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

inline constexpr const char* kLastMsgFile = "LastMsg.dat";
inline constexpr size_t kLastMsgRecordSize = 31;
// A partial raw file is resumed this many bytes before its end.
inline constexpr uint32_t kResumeOverlap = 100;
// Where received blobs the storage refuses are kept, under the raw directory.
inline constexpr const char* kRejectedRawDirectory = "Rejected";
// Refusals by the node after which an outgoing message is set aside.
inline constexpr int kMaxRefusals = 3;
// Back-off of reception after a storage failure of the moment.
inline constexpr std::chrono::milliseconds kFirstReceiveRetry{1000};
inline constexpr std::chrono::milliseconds kMaxReceiveRetry{60000};

// Where the next "WantToReceive" starts.
struct ResumeState {
  std::string name;  // at most 27 characters
  uint32_t offset = 0;
  bool resuming = false;  // a partial raw file exists
};

class TMessageTransfer {
 public:
  TMessageTransfer(TDSSocket& socket, TLocalDSInfo& info, IMsgQueue* in_queue,
                   IMsgQueue* out_queue);
  TMessageTransfer(const TMessageTransfer&) = delete;
  TMessageTransfer& operator=(const TMessageTransfer&) = delete;

  // Where LastMsg.dat is written (the POSIX file system unless set); `fs`
  // must outlive the object.
  void SetFileSystem(FileSystem& fs) { fs_ = &fs; }

  // The state built at the start of every receive step.
  ResumeState BuildResumeState();

  // One receive exchange; true when the round did something (or the
  // connection needs a fresh look), false when the node had nothing or
  // reception is backing off.
  bool ReceiveStep();
  // Time until reception is due again after a storage failure; zero when
  // it is not backing off. The idle wait ends no later than this.
  std::chrono::milliseconds ReceiveBackoffLeft() const;
  // One send exchange; true when a message was transferred or confirmed.
  bool SendStep();
  // Whether the node said "Notify" (it has messages for us) while a send
  // exchange waited for its answer; reading it clears it.
  bool TakeNotified() { return std::exchange(notified_, false); }

 private:
  // The message being offered: its queue file, open for reading.
  struct Outgoing {
    std::string name;
    UniqueFd file;
    uint32_t size = 0;
    ComPtr<IVELTMessageAttr> attr;  // its envelope, for a sender's note
  };

  using Clock = std::chrono::steady_clock;
  enum class Stored { kYes, kRefused, kNotNow };

  // Takes the complete raw file `name` into the in queue by rename, then
  // updates LastMsg.dat. A blob the storage refuses for its content is
  // moved aside and acknowledged (kRefused); any other failure is logged
  // and the raw file stays for a later try (kNotNow).
  Stored CompleteRawMessage(const std::string& name);
  // Why the envelope that ReadMessageAttr gave (result `read`, object
  // `attr`) makes the message unstorable; "" when it is storable.
  std::string RefusalOf(HRESULT read, IVELTMessageAttr* attr);
  void RejectRawMessage(const std::string& name, uint32_t size, const std::string& reason);
  void BackOffReception(const std::string& reason);
  void DeleteRawMessage(const std::string& name);
  // Asks for the raw directory's spare file for the next transfer. It is
  // made on a thread of its own (SpareFileMaker), so that the receive loop
  // never waits for a file to be made; a failure is logged.
  void PrepareSpare();
  void WriteLastMsg(const std::string& name, uint32_t size);
  // True when the raw file holds a blob whose trailer CRC is right.
  bool RawFileIsGood(const std::string& path, uint32_t size);

  // The first entry of the out queue that loads, from `start` on (entries
  // that do not load are logged and skipped). False when none does.
  bool SelectOutgoing(Outgoing& out);
  // Opens the file of `name` and checks it as loading it would, reading it
  // in pieces; a message that names no recipient is set aside and false
  // returned, like any that does not load.
  bool LoadOutgoing(const std::string& name, Outgoing& out, bool log_missing);
  // Sends `out` from `offset` and reads the node's answer.
  bool Transfer(const Outgoing& out, uint32_t offset);
  // The node holds the whole message: remove it from the out queue.
  void RemoveSent(const std::string& name);
  // The node's answer to a send exchange; a "Notify" that crossed the
  // exchange (sent as the idle wait ended) is noted and skipped.
  bool ReceiveSendReply(CommandBlock& reply);
  // Reads the text of a "BadCommand" answer, logs it and throws.
  [[noreturn]] void FailOnBadCommand(const CommandBlock& block, const char* stage);
  // The node refused `out` (a "BadCommand" answer, or an offset beyond the
  // blob): counts the refusal, sets the message aside at the last one, and
  // throws EDSLightError as the refusal would.
  [[noreturn]] void Refused(const Outgoing& out, const CommandBlock& reply);
  // The decoded text of a "BadCommand" answer; throws when it cannot be read.
  std::string ReadBadCommandText(const CommandBlock& block, const char* stage);
  [[noreturn]] void FailOnUnexpected(const CommandBlock& block);

  std::string RawPath(const std::string& name) const;
  // The message files of `queue`; null (logged) when it has none.
  ComPtr<IMessageFiles> FilesOf(IMsgQueue* queue);

  TDSSocket& socket_;
  TLocalDSInfo& info_;
  TEventLogging& log_;
  IMsgQueue* in_queue_;
  IMsgQueue* out_queue_;
  TOutRejected rejected_;
  Clock::time_point receive_due_{};
  std::chrono::milliseconds receive_retry_{0};  // 0: not backing off
  bool notified_ = false;
  // A message was taken in: the raw directory's spare is to be made again.
  bool spare_wanted_ = true;
  // Last: it stops (and its thread ends) before the rest goes.
  SpareFileMaker spares_;
  FileSystem* fs_ = &FileSystem::Default();
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_
